#include <gtest/gtest.h>

#include <cstring>

#include "engine/format_descriptor.hpp"

namespace q9 {
namespace {

TEST(FormatTable, DescriptorsSitAtTheirNumbers) {
    // Every family has a descriptor, with routines where its container is built.
    for (int n = 0; n < kFormatCount; ++n) {
        if (const FormatDescriptor* d = format_descriptor(n)) {
            EXPECT_EQ(d->number, n);
            if (!d->packers.empty()) {
                EXPECT_NE(d->read_directory, nullptr) << n;
                EXPECT_NE(d->header_size, nullptr) << n;
                EXPECT_NE(d->write_header, nullptr) << n;
                EXPECT_TRUE(d->can_write()) << n;
            }
            if (!d->unpackers.empty()) {
                EXPECT_TRUE(d->can_unpack()) << n;
            }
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
    EXPECT_EQ(format_descriptor(FMT_EXE), nullptr);
    EXPECT_EQ(format_descriptor(255), nullptr);
    ASSERT_NE(format_descriptor(FMT_OWN), nullptr);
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
    for (const auto& c : names) EXPECT_EQ(type_by_name(c.name), c.type) << c.name;
    EXPECT_EQ(type_by_letter('L'), FMT_LZH);
    EXPECT_EQ(type_by_letter('q'), FMT_OWN);
    EXPECT_EQ(type_by_letter('Z'), FMT_ZIP);
    EXPECT_EQ(type_by_letter('X'), FMT_NONE);
    EXPECT_EQ(type_by_extension("dir.zip/archive"), FMT_NONE);
    EXPECT_EQ(type_by_extension("dir/archive.ZIP"), FMT_ZIP);
    EXPECT_EQ(type_by_extension("a.b.q"), FMT_OWN);
    EXPECT_STREQ(type_name(FMT_LZH), "LZH");
    EXPECT_STREQ(type_name(FMT_NONE), "???");
}

TEST(FormatTable, IdentifyBySignature) {
    auto head = [](std::initializer_list<std::pair<std::size_t, const char*>> parts) {
        std::vector<std::uint8_t> h(512, 0);
        for (auto [off, text] : parts) std::memcpy(h.data() + off, text, std::strlen(text));
        return h;
    };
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

}  // namespace
}  // namespace q9
