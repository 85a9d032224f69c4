// Reading stored names: UTF-8 as it is, other bytes through a DOS code page, raw bytes on
// request, and the output character set of listings.
#include "engine/member_names.hpp"

#include <gtest/gtest.h>

#include "messages/catalogue.hpp"

namespace q9 {
namespace {

// Puts the process-wide settings back after each test.
class MemberNames : public ::testing::Test {
protected:
    void TearDown() override {
        name_settings() = NameSettings{};
        text_selection() = TextSelection{};
    }
};

const std::string kDosTest = "\xE2\xA5\xE1\xE2.txt";  // "тест.txt" in code page 866

TEST_F(MemberNames, ValidUtf8IsTakenAsItIsAndOtherNamesThroughTheCodePage) {
    EXPECT_EQ(readable_name("plain.txt"), "plain.txt");
    EXPECT_EQ(readable_name("caf\xC3\xA9.txt"), "caf\xC3\xA9.txt");
    EXPECT_EQ(readable_name(kDosTest), "\xCE\x93\xC3\x91\xC3\x9F\xCE\x93.txt");  // ΓÑßΓ.txt
    ASSERT_TRUE(set_names_mode("cp866"));
    EXPECT_EQ(readable_name(kDosTest), "\xD1\x82\xD0\xB5\xD1\x81\xD1\x82.txt");  // тест.txt
    EXPECT_EQ(readable_name("caf\xC3\xA9.txt"), "caf\xC3\xA9.txt");  // UTF-8 still wins
    ASSERT_TRUE(set_names_mode("raw"));
    EXPECT_EQ(readable_name(kDosTest), kDosTest);
}

TEST_F(MemberNames, NamesMarkedUtf8ShowBrokenBytesAsMarks) {
    EXPECT_EQ(readable_name("a\xE9" "b", true), "a?b");
    EXPECT_EQ(readable_name("caf\xC3\xA9", true), "caf\xC3\xA9");
}

TEST_F(MemberNames, Utf8Validity) {
    struct Case {
        const char* bytes;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"\xC3\xA9", true},
        {"\xF0\x9F\x98\x80", true},            // four bytes
        {"\xC3", false},                        // cut short
        {"\xC0\x80", false},                    // overlong NUL
        {"\xE0\x80\xAF", false},                // overlong '/'
        {"\xED\xA0\x80", false},                // surrogate
        {"\xF4\x90\x80\x80", false},            // beyond U+10FFFF
        {"\x80", false},                        // continuation alone
        {"\xE2\xA5\xE1\xE2", false},            // a DOS name
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST_F(MemberNames, OnlyKnownModesAreTaken) {
    for (const char* bad : {"", "cp", "cpabc", "cp99999", "utf16", "CP 437", "cp437x"})
        EXPECT_FALSE(set_names_mode(bad)) << bad;
    EXPECT_EQ(name_settings().codepage, "IBM437");
    EXPECT_TRUE(set_names_mode("cp850"));
    EXPECT_TRUE(set_names_mode("cp1252"));
    EXPECT_TRUE(set_names_mode("auto"));
}

TEST_F(MemberNames, TheUnicodeFieldAndTheOffsetGiveTheShownName) {
    ArchiveEntry e;
    e.path = "dir\\" + kDosTest;
    e.stored_name_offset = 4;
    EXPECT_EQ(readable_stored_name(e), "\xCE\x93\xC3\x91\xC3\x9F\xCE\x93.txt");
    e.stored_name_offset = 0;
    e.unicode_path = "dir\\caf\xC3\xA9.txt";
    EXPECT_EQ(readable_path(e), e.unicode_path);
    ASSERT_TRUE(set_names_mode("cp866"));  // a code page given wins over the field
    EXPECT_EQ(readable_path(e), "dir\\\xD1\x82\xD0\xB5\xD1\x81\xD1\x82.txt");
    ASSERT_TRUE(set_names_mode("raw"));
    EXPECT_EQ(readable_path(e), e.path);
}

TEST_F(MemberNames, ControlCharactersAreMarkedOnceConverted) {
    ArchiveEntry e;
    e.path = "a\x01" "b\xC2\x85" "c/d";  // C0, C1 (NEL) and a '/'
    EXPECT_EQ(display_path(e), "a?b?c\\d");
}

TEST_F(MemberNames, AnExplicitDosOutputSetGetsNamesInThatSet) {
    const std::string cafe = "caf\xC3\xA9 \xE2\x82\xAC";  // "café €": € is not in 437
    EXPECT_EQ(in_output_set(cafe), cafe);  // default set: left as it is
    TextSelection& sel = text_selection();
    sel.charset = charset_for_number(437);
    sel.charset_given = true;
    EXPECT_EQ(in_output_set(cafe), "caf\x82 ?");
    sel.charset = charset_for_number(1000);
    EXPECT_EQ(in_output_set(cafe), "caf? ?");
    sel.charset = kUtf8Charset;
    EXPECT_EQ(in_output_set(cafe), cafe);
}

}  // namespace
}  // namespace q9
