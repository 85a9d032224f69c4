// The damage sweep: a small archive of every writable format and add mode, made once by the
// program, is cut at every length inside its first headers (then at every fifth) and has
// every byte of its first headers flipped (then every eleventh, lowest bit only). Each
// damaged image is read and tested in this process, as the list and test commands would:
// the reader must give a defined status, and every member must end as ok, damaged, CRC
// error, skipped or a short read, never produce more than its size, and never test ok with
// bytes that no file of the sample had. Crashes and bad accesses show up under the
// sanitizers.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "archive_in_memory.hpp"
#include "engine/fatal.hpp"
#include "engine/format_descriptor.hpp"
#include "q9_run.hpp"
#include "writable_formats.hpp"

namespace q9::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct SampleFile {
    const char* name;
    std::string content;
};

// One member that packs, one too small to pack, and an empty one.
const std::vector<SampleFile>& sample_files() {
    static const std::vector<SampleFile> files = {
        {"one.txt", "Some text that packs. Some text that packs. Some text that packs.\n"},
        {"two.txt", "x"},
        {"empty.txt", ""},
    };
    return files;
}

std::string text_of(const std::vector<std::uint8_t>& b) { return {b.begin(), b.end()}; }

// Reads and tests one image; returns the broken rules, one line each.
std::string check_image(const FormatDescriptor& format, const Bytes& image) {
    std::set<std::string> contents;
    std::size_t longest = 0;
    for (const auto& f : sample_files()) {
        contents.insert(f.content);
        longest = std::max(longest, f.content.size());
    }
    std::string findings;
    DirectoryRead dir;
    try {
        dir = read_directory(format, image);
    } catch (const FatalError& f) {
        return "the reader ended the run with status " + std::to_string(status_of(f.code)) + "\n";
    }
    for (const ArchiveEntry& e : dir.entries)
        if (e.path.empty() && !dir.damaged()) {
            findings += "a damage mark in a directory not reported as damaged\n";
            break;
        }
    const auto results = test_members(format, image, dir.entries, longest + 1);
    for (std::size_t i = 0; i < dir.entries.size(); ++i) {
        const ArchiveEntry& e = dir.entries[i];
        const MemberResult& r = results[i];
        const std::string which = "member " + std::to_string(i) + " '" + e.path + "': ";
        const bool in_unit = e.has(ENTRY_UNIT_NEXT) || (i > 0 && dir.entries[i - 1].has(ENTRY_UNIT_NEXT));
        // An unpacker that ends without complaint has produced exactly the member's size, and
        // none ever produces more.
        const bool finished = r.outcome == MemberOutcome::ok || r.outcome == MemberOutcome::crc_error;
        if (r.produced > e.unpacked_size || (finished && !in_unit && r.produced != e.unpacked_size))
            findings += which + "produced " + std::to_string(r.produced) + " bytes of " +
                        std::to_string(e.unpacked_size) + "\n";
        if (r.outcome == MemberOutcome::fatal && r.exit != Exit::file_error)
            findings += which + "ended the run with status " + std::to_string(status_of(r.exit)) + "\n";
        if (r.outcome == MemberOutcome::ok && !contents.count(text_of(r.data)))
            findings += which + "tested ok with bytes that no sample file has\n";
    }
    return findings;
}

class DamageSweep : public ::testing::TestWithParam<FormatMode> {
protected:
    // The sample archive, made by the program with the mode's options.
    Bytes make_sample(const std::string& name) {
        ScratchDir dir;
        std::vector<std::string> args = {"a" + GetParam().mode->options, name};
        for (const auto& f : sample_files()) {
            dir.write(f.name, f.content);
            args.push_back(f.name);
        }
        RunResult r = dir.q9(args);
        EXPECT_EQ(r.status, 0) << r.all();
        return read_bytes(dir / name);
    }
};

TEST_P(DamageSweep, CutAndFlippedImagesGiveDefinedResults) {
    const WritableFormat& row = *GetParam().format;
    const FormatDescriptor& format = *format_descriptor(row.descriptor);
    const Bytes good = make_sample(row.archive("sample"));
    ASSERT_GT(good.size(), 20u);

    // The undamaged sample reads back whole, with the mode's method on the member that packs.
    const DirectoryRead dir = read_directory(format, good);
    ASSERT_EQ(dir.status, DirStatus::ok);
    ASSERT_EQ(dir.entries.size(), sample_files().size());
    const auto results = test_members(format, good, dir.entries, 1u << 16);
    for (std::size_t i = 0; i < sample_files().size(); ++i) {
        EXPECT_EQ(dir.entries[i].path, sample_files()[i].name);
        EXPECT_EQ(results[i].outcome, MemberOutcome::ok) << dir.entries[i].path;
        EXPECT_EQ(text_of(results[i].data), sample_files()[i].content) << dir.entries[i].path;
    }
    // The first member packs; in a solid unit the method is that of the unit's last entry.
    std::size_t carrier = 0;
    while (carrier + 1 < dir.entries.size() && dir.entries[carrier].has(ENTRY_UNIT_NEXT)) ++carrier;
    EXPECT_EQ(dir.entries[carrier].method, GetParam().mode->method);
    if (HasFailure()) return;

    // Readers print what they find wrong; that text is of no interest here, and failures are
    // reported once the sweep is over.
    std::vector<std::string> failures;
    auto sweep_one = [&](const Bytes& image, const std::string& what) {
        std::string findings;
        try {
            findings = check_image(format, image);
        } catch (...) {
            findings = "an exception left the reader or an unpacker\n";
        }
        if (!findings.empty()) failures.push_back(what + ":\n" + findings);
    };
    ::testing::internal::CaptureStdout();
    for (std::size_t len = 0; len < good.size(); len += len < 96 ? 1 : 5)
        sweep_one(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len)),
                  "cut at " + std::to_string(len));
    for (std::size_t pos = 0; pos < good.size(); pos += pos < 48 ? 1 : 11) {
        const std::uint8_t mask = pos < 48 ? 0xFF : 0x01;
        Bytes bad = good;
        bad[pos] ^= mask;
        sweep_one(bad, "byte " + std::to_string(pos) + " ^ " + std::to_string(mask));
    }
    (void)::testing::internal::GetCapturedStdout();
    for (const auto& f : failures) ADD_FAILURE() << f;
}

INSTANTIATE_TEST_SUITE_P(Writable, DamageSweep, ::testing::ValuesIn(writable_format_modes()),
                         [](const auto& param_info) { return format_mode_param_name(param_info.param); });

}  // namespace
}  // namespace q9::test
