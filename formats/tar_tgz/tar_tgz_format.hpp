// The TAR and TGZ containers. A TAR archive is read by walking from header to header; its
// members are stored, so they are unpacked by copying their bytes. A TGZ archive is one gzip
// member around a tar stream: its directory comes from unpacking the stream once and
// collecting the headers on the way; testing and extraction unpack it once too, handling
// each member as the stream reaches it; and new TGZ archives are written as
// the tar stream of all files packed into one gzip member.
#pragma once
#include <cstdint>

#include "engine/format_descriptor.hpp"

namespace q9 {

class ArchiveWindow;

extern const FormatDescriptor kTarFormat;
extern const FormatDescriptor kTgzFormat;

// The header walk: one entry per member in archive order (data offset just after its
// header, packed size equal to its size). It ends at the end block, at the end of the
// window, or at a block that is not a header; the latter, a member cut short by the end of
// the window and a long-name record without its member give a damage mark and the status
// "damaged". A window whose first block is no header is no TAR archive (status "empty").
Directory tar_read_directory(ArchiveWindow& in);

// Copies a TAR member's bytes (member_unpacked of them); damaged when the input ends first.
Status tar_copy_unpack(CodecIo& io);

// Reads the gzip member in `in` and collects the tar headers of its stream: every entry
// but the last is marked as continuing a solid unit (packed size 0), the last carries the
// length of the whole DEFLATE data; every member's CRC-32 is that of its data. A gzip or
// tar stream that is damaged or cut short gives the status "damaged" and a notice.
Directory tgz_read_directory(ArchiveWindow& in);

// Testing and extraction: one pass through the gzip member into the streaming tar reader,
// each member handed to `sink` as it is reached (its entry as the directory has it, but
// without a check value; the gzip trailer vouches for the whole stream at the end).
MemberStreamResult tgz_read_members(ArchiveWindow& in, MemberStreamSink& sink);

// Unpacks the raw DEFLATE data of a TGZ archive through the tar-stream reader and hands
// out the data of its regular files one after the other (the solid unit's content).
Status tgz_unpack(CodecIo& io);

// Writes a new TGZ archive: the tar stream of `input.files` (in list order) packed into one
// gzip member through io. Files that cannot be opened, whose names cannot be stored or
// that are too large are reported and left out; a file that changes size while it is read
// is padded or cut to the size in its header and reported. Returns the entries written.
StreamWriteResult tgz_write_stream(CodecIo& io, const StreamWriteInput& input);

}  // namespace q9
