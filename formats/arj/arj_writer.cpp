// Writing ARJ archives: the main header, local headers and the end mark.
#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "engine/byte_order.hpp"
#include "engine/console.hpp"
#include "engine/crc.hpp"
#include "engine/dos_time.hpp"
#include "engine/fatal.hpp"
#include "engine/host_system.hpp"
#include "formats/arj/arj_format.hpp"
#include "formats/arj/arj_layout.hpp"
#include "messages/catalogue.hpp"

namespace q9 {

using namespace arj;

namespace {

constexpr std::uint8_t kWrittenVersion = 4;
constexpr std::uint8_t kMinVersion = 1;
constexpr std::uint8_t kMainReserved = 0x36;

std::uint8_t written_host() {
    std::uint16_t code = host_to_format(HostColumn::arj, kRunningHost);
    return code == kNoHostCode ? 0 : static_cast<std::uint8_t>(code);
}

// The stored name with '/' between directories, as ARJ writes it on every system.
std::string stored_arj_name(const ArchiveEntry& e) {
    std::string name(e.stored_name());
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

// Bytes of name and comment behind the fixed fields: name, NUL, then the comment with a
// line feed and NUL, or a single NUL.
std::size_t text_size(std::string_view name, std::string_view comment) {
    return name.size() + 1 + (comment.empty() ? 1 : comment.size() + 2);
}

// A whole header around the basic header `b` (which starts with the first-header size):
// id, size, the bytes, their CRC-32 and an extended-header size of 0.
void frame_header(const std::vector<std::uint8_t>& b, std::uint8_t* out) {
    out[0] = kId0;
    out[1] = kId1;
    put16le(out + 2, static_cast<std::uint32_t>(b.size()));
    std::copy(b.begin(), b.end(), out + kIdSize);
    put32le(out + kIdSize + b.size(), crc32_of(b));
    put16le(out + kIdSize + b.size() + 4, 0);
}

void append_texts(std::vector<std::uint8_t>& b, std::string_view name, std::string_view comment) {
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    if (!comment.empty()) {
        for (char c : comment) b.push_back(c == '\0' ? static_cast<std::uint8_t>('_') : static_cast<std::uint8_t>(c));
        b.push_back('\n');
    }
    b.push_back(0);
}

void refuse_long_path(std::string_view name) {
    std::string text = message_text(Msg::err_path_too_long);
    const std::size_t s = text.find("%s");
    if (s != std::string::npos) text.replace(s, 2, std::string(name));
    print_out("\n%s\n", text.c_str());
    fatal_exit(Exit::path_too_long);
}

std::size_t checked_basic_size(const ArchiveEntry& e) {
    const std::string name = stored_arj_name(e);
    const std::size_t b = kFirstSize + text_size(name, e.comment);
    if (b >= kMaxBasic) refuse_long_path(name);
    return b;
}

}  // namespace

std::size_t arj_header_size(std::span<const ArchiveEntry> group) {
    return kIdSize + checked_basic_size(group.front()) + 4 + 2;
}

std::size_t arj_write_entry_header(std::span<ArchiveEntry> group, const PackResult& result,
                                   std::uint8_t* buf) {
    ArchiveEntry& e = group.front();
    const std::size_t size = checked_basic_size(e);
    e.method = result.method;
    e.crc = result.crc;
    e.packed_size = result.packed_size;
    e.version = kWrittenVersion;
    e.method_flags = kFlagPathSym;
    std::replace(e.comment.begin(), e.comment.end(), '\0', '_');
    const std::string name = stored_arj_name(e);
    // Sizes of 4 GiB and more do not fit the fields; the size query keeps such files out
    // of no archive, so they are clipped here only in the impossible case.
    const auto clip32 = [](std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFu)); };

    std::vector<std::uint8_t> b(kFirstSize, 0);
    b[basic::first_size] = static_cast<std::uint8_t>(kFirstSize);
    b[basic::version] = kWrittenVersion;
    b[basic::min_version] = kMinVersion;
    b[basic::host] = written_host();
    b[basic::flags] = kFlagPathSym;
    b[basic::method] = static_cast<std::uint8_t>(e.method);
    b[basic::file_type] = (e.attributes & kAttrVolumeLabel) ? kTypeLabel : kTypeBinary;
    put32le(&b[basic::datetime], std::uint32_t{e.time} | (std::uint32_t{e.date} << 16));
    put32le(&b[basic::packed], clip32(e.packed_size));
    put32le(&b[basic::unpacked], clip32(e.unpacked_size));
    put32le(&b[basic::crc], e.crc);
    // Where the file's own name starts in the stored name.
    const std::size_t sep = name.find_last_of("/:");
    put16le(&b[basic::spec_pos], sep == std::string::npos ? 0 : static_cast<std::uint32_t>(sep + 1));
    put16le(&b[basic::mode], e.attributes);
    append_texts(b, name, e.comment);
    if (b.size() != size) std::abort();  // the size query and the header disagree: a bug
    frame_header(b, buf);
    return kIdSize + size + 4 + 2;
}

void arj_begin_archive(CodecIo& io, std::span<const ArchiveEntry>, std::string_view archive_name,
                       std::string_view comment) {
    // Name and comment are clipped so that the header stays within ARJ's limit; a longer
    // comment cannot have been read from an ARJ archive.
    std::string name(archive_name.substr(0, std::min<std::size_t>(archive_name.size(), 512)));
    std::string text(comment);
    const std::size_t room = kMaxBasic - 1 - kFirstSize - name.size() - 3;
    if (text.size() > room) text.resize(room);
    std::uint16_t date = 0, time = 0;
    dos_datetime_from_unix(std::time(nullptr), date, time);
    const std::uint32_t now = std::uint32_t{time} | (std::uint32_t{date} << 16);

    std::vector<std::uint8_t> b(kFirstSize, 0);
    b[basic::first_size] = static_cast<std::uint8_t>(kFirstSize);
    b[basic::version] = kWrittenVersion;
    b[basic::min_version] = kMinVersion;
    b[basic::host] = written_host();
    b[basic::flags] = kFlagPathSym;
    b[basic::file_type] = kTypeMain;
    b[basic::reserved] = kMainReserved;
    put32le(&b[basic::datetime], now);
    put32le(&b[basic::packed], now);  // the main header keeps its last change here
    append_texts(b, name, text);
    std::vector<std::uint8_t> out(kIdSize + b.size() + 6);
    frame_header(b, out.data());
    io.put_bytes(out.data(), out.size());
}

void arj_write_trailer(CodecIo& io, std::uint64_t, const TrailerInput&) {
    io.flush_output();
    const std::uint8_t end[4] = {kId0, kId1, 0, 0};
    io.put_bytes(end, sizeof end);
    io.flush_output();
}

}  // namespace q9
