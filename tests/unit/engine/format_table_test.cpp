/*
 * Checks that the format table agrees with itself, with the lookups around it and with the list of
 * writable formats used by other suites. The first test walks the descriptors by number and asks
 * for the routines that their packers, unpackers and traits call for. The next two map names,
 * letters, file extensions and leading bytes to format types. The last compares the table and the
 * list in both directions, so that neither can gain a packing format alone.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <string>

#include "engine/format_descriptor.hpp"
#include "writable_formats.hpp"

namespace q9 {
namespace {

TEST(FormatTable, DescriptorsSitAtTheirNumbers) {
    // Every family has a descriptor, with routines where its container is built.
    for (int n = 0; n < kFormatCount; ++n) {
        if (const FormatDescriptor* d = format_descriptor(n)) {
            EXPECT_EQ(d->number, n);
            if (!d->packers.empty()) {
                EXPECT_NE(d->read_directory, nullptr) << n;
                // Member by member through the header routines, or as one stream.
                EXPECT_TRUE((d->header_size && d->write_header) || d->write_stream) << n;
                EXPECT_TRUE(d->can_write()) << n;
            }
            if (!d->unpackers.empty()) {
                EXPECT_TRUE(d->can_unpack()) << n;
            }
            // A format that unwraps a stream hands the content to another family, so its inner
            // number must lead to a descriptor.
            if (d->unwrap_stream) {
                EXPECT_NE(format_descriptor(d->inner), nullptr) << n;
            }
            if (d->traits.solid_units) {
                EXPECT_NE(d->limit_units, nullptr) << n;
            }
        } else {
            ADD_FAILURE() << "no descriptor for family " << n;
            for (std::uint16_t m : d->try_list) {
                EXPECT_NE(find_method(d->packers, m), nullptr) << n << " M# " << m;
            }
        }
    }
    // Every number below kFormatCount must have a descriptor, so a null here means that FMT_EXE
    // lies outside that range: it is a type without a table entry.
    EXPECT_EQ(format_descriptor(FMT_EXE), nullptr);
    EXPECT_EQ(format_descriptor(255), nullptr);
    ASSERT_NE(format_descriptor(FMT_OWN), nullptr);
    // The first packer in the list is the default method, so reordering the list changes what is
    // packed by default.
    EXPECT_EQ(format_descriptor(FMT_OWN)->packers.front().method, 1) << "method 1 is the own default";
    ASSERT_NE(format_descriptor(FMT_ZIP), nullptr);
    EXPECT_EQ(format_descriptor(FMT_ZIP)->packers.front().method, 8);
}

TEST(FormatTable, NamesLettersAndTheEndMarker) {
    struct Case {
        const char* name;
        int type;
    } names[] = {{"zip", FMT_ZIP}, {"ARJ", FMT_ARJ}, {"lzh", FMT_LZH}, {"LHA", FMT_LZH}, {"q", FMT_OWN},
                 {"Q", FMT_OWN},   {"exe", FMT_EXE}, {"tgz", FMT_TGZ}, {"HYP", FMT_NONE}, {"UC2", FMT_NONE},
                 {"???", FMT_NONE}, {"", FMT_NONE},  {"txt", FMT_NONE}};
    // Case is ignored and a type may have two names (lzh and LHA). Unknown and empty names both
    // give FMT_NONE.
    for (const auto& c : names) EXPECT_EQ(type_by_name(c.name), c.type) << c.name;
    EXPECT_EQ(type_by_letter('L'), FMT_LZH);
    EXPECT_EQ(type_by_letter('q'), FMT_OWN);
    EXPECT_EQ(type_by_letter('Z'), FMT_ZIP);
    EXPECT_EQ(type_by_letter('X'), FMT_NONE);
    // Only a dot after the last '/' starts an extension; the ".zip" here belongs to a directory.
    EXPECT_EQ(type_by_extension("dir.zip/archive"), FMT_NONE);
    EXPECT_EQ(type_by_extension("dir/archive.ZIP"), FMT_ZIP);
    EXPECT_EQ(type_by_extension("a.b.q"), FMT_OWN);
    // A tarball's double extension, in any case; "gz" alone names no type.
    EXPECT_EQ(type_by_extension("dir/src.tar.gz"), FMT_TGZ);
    EXPECT_EQ(type_by_extension("SRC.TAR.GZ"), FMT_TGZ);
    EXPECT_EQ(type_by_extension("notes.gz"), FMT_NONE);
    // A name that is nothing but the double extension has no stem and is not taken as a tarball.
    EXPECT_EQ(type_by_extension("dir/.tar.gz"), FMT_NONE);
    EXPECT_STREQ(type_name(FMT_LZH), "LZH");
    EXPECT_STREQ(type_name(FMT_NONE), "???");
}

TEST(FormatTable, IdentifyBySignature) {
    // Builds a zero-filled 512-byte file start and copies each text to its offset. The length
    // comes from strlen, so a signature given here cannot contain a zero byte.
    auto head = [](std::initializer_list<std::pair<std::size_t, const char*>> parts) {
        std::vector<std::uint8_t> h(512, 0);
        for (auto [off, text] : parts) std::memcpy(h.data() + off, text, std::strlen(text));
        return h;
    };
    // "MZ" alone gives no type; a second marker further in decides between ARJ, LZH and ZIP. The
    // last row has no bytes at all, so the lookup must check the length before it reads.
    struct Case {
        std::vector<std::uint8_t> h;
        int type;
    } cases[] = {
        {head({{0, "MZ"}, {28, "RJSX"}}), FMT_ARJ},  {head({{0, "MZ"}, {40, " SFX"}}), FMT_LZH},
        {head({{0, "MZ"}, {50, "PKWA"}}), FMT_ZIP},  {head({{0, "MZ"}}), FMT_NONE},
        {head({{2, "-lh5-"}}), FMT_LZH},             {head({{0, "PK\x03\x04"}}), FMT_ZIP},
        {head({{0, "ZOO 2.10"}}), FMT_ZOO},          {head({{0, "Rar!"}}), FMT_RAR},
        {head({{0, "\x91\x33HF"}}), FMT_HAP},        {head({{0, "HLSQ"}}), FMT_SQZ},
        {head({{0, "Q9"}}), FMT_OWN},                {head({{0, "HA"}}), FMT_HA},
        {head({{0, "\x1F\x8B"}}), FMT_TGZ},          {head({{0, "\x60\xEA"}}), FMT_ARJ},
        {head({{0, "\x1A"}}), FMT_ARC},              {head({{0, "ustar"}}), FMT_NONE},
        {{}, FMT_NONE},
    };
    for (const auto& c : cases) EXPECT_EQ(identify_archive(c.h), c.type);
}

// The list that drives the format-independent suites (tests/support/writable_formats.cpp)
// must name every format that packs, and each row must fit the format table: a format
// added to the table without a row there would go untested by those suites.
TEST(WritableFormats, OneRowForEveryFormatThatPacks) {
    std::set<int> rows;
    // Holds format labels and label-plus-mode names in one set, so a format "ZipOld" would also
    // clash with mode "Old" of a format "Zip".
    std::set<std::string> labels;
    auto name_part = [](const std::string& s) {
        // all_of is true for an empty string, hence the separate test. The unsigned char parameter
        // matters because isalnum is undefined for negative values.
        return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
    };
    for (const auto& f : test::writable_formats()) {
        SCOPED_TRACE(f.label);
        EXPECT_TRUE(name_part(f.label)) << "a test name part: letters and digits only";
        EXPECT_TRUE(labels.insert(f.label).second) << "a second row labelled " << f.label;
        EXPECT_TRUE(rows.insert(f.descriptor).second) << "a second row for descriptor " << f.descriptor;
        const FormatDescriptor* d = format_descriptor(f.descriptor);
        // These two stop the whole test, because the lines below read through d and take the front
        // of its packers.
        ASSERT_NE(d, nullptr);
        ASSERT_FALSE(d->packers.empty());
        EXPECT_EQ(type_by_name(f.extension), f.descriptor) << "the extension must select the format";
        if (!f.rewritten_directory_signature.empty()) {
            EXPECT_NE(d->write_trailer, nullptr) << "a rebuilt directory needs a trailer writer";
        }
        ASSERT_FALSE(f.modes.empty());
        EXPECT_EQ(f.modes.front().method, d->packers.front().method) << "the first mode is the default method";
        std::set<std::uint16_t> exercised;
        for (const auto& m : f.modes) {
            EXPECT_TRUE(name_part(m.label)) << m.label;
            EXPECT_TRUE(labels.insert(f.label + m.label).second) << "test names must differ: " << m.label;
            EXPECT_NE(find_method(d->packers, m.method), nullptr) << m.label;
            // A method that packs but has no unpacker could not be read back by a suite that uses
            // this mode.
            EXPECT_NE(find_method(d->unpackers, m.method), nullptr) << m.label;
            // An explicit method option must be the method the mode claims.
            std::size_t at = m.options.find('M');
            if (at != std::string::npos) {
                // With options "M8", at is 0 and the rest "8" must equal the mode's method.
                // Without an M the mode runs the default method, so it must claim that one.
                EXPECT_EQ(std::stoi(m.options.substr(at + 1)), m.method) << m.label;
            } else {
                EXPECT_EQ(m.method, d->packers.front().method) << m.label;
            }
            exercised.insert(m.method);
        }
        for (const auto& p : d->packers) {
            EXPECT_TRUE(exercised.count(p.method)) << "no add mode packs with method " << p.method;
        }
    }
    // The other direction: the loop above starts from the rows and cannot notice a packing format
    // that has none.
    for (int n = 0; n < kFormatCount; ++n) {
        const FormatDescriptor* d = format_descriptor(n);
        if (d != nullptr && !d->packers.empty()) {
            EXPECT_TRUE(rows.count(n)) << "descriptor " << n << " packs but has no row";
        }
    }
}

}  // namespace
}  // namespace q9
