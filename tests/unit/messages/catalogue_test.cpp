/*
 * Checks the message catalogue in three parts: the texts of each language, the conversion of
 * letter escapes to a character set, and the choice of language and set from environment
 * variables. The language tests run once per language number and mostly compare a translation with
 * the English text, since both are filled with the same arguments. Small parsers at the top pull
 * conversions and escapes out of the raw texts, and the escapes are looked up in the table of
 * known rows. The selection test changes shared global state and has to put it back at the end.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "messages/catalogue.hpp"

namespace q9 {
namespace {

// Indexed by the language number, so the rows must stay in the order of the Language values.
const char* kAnswerLetters[kLanguageCount] = {"YNLVA", "JNAEB", "JNAOS", "SNTMA",
                                              "TNWEK", "SNTUA", "JNAEF", "ONTJQ",
                                              "JNTDA", "INMSE", "KEAIL", "ANVIK"};

// The printf conversions of a text, in order ("%-4u" -> "u", "%%" ignored).
std::vector<char> placeholders(std::string_view s) {
    std::vector<char> out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        ++i;
        // The second '%' is skipped by the loop's own step, so "%%u" is not taken for a
        // conversion.
        if (i < s.size() && s[i] == '%') continue;
        while (i < s.size() && (s[i] == '-' || (s[i] >= '0' && s[i] <= '9'))) ++i;
        while (i < s.size() && s[i] == 'l') ++i;
        // Flags, widths and the letter l are passed over, so "%-4lu" and "%u" both yield 'u'. A
        // text that ends inside a conversion adds nothing.
        if (i < s.size()) out.push_back(s[i]);
    }
    return out;
}

// Every "$(ab)" escape of a text (not the "$(x...)" form).
std::vector<std::string> escapes(std::string_view s) {
    std::vector<std::string> out;
    // An escape needs five characters. Adding 4 to the index, instead of subtracting from the
    // size, keeps the unsigned comparison right for texts shorter than that.
    for (std::size_t i = 0; i + 4 < s.size(); ++i)
        if (s[i] == '$' && s[i + 1] == '(' && s[i + 2] != 'x' && s[i + 2] != 'X')
            out.emplace_back(s.substr(i + 2, 2));
    return out;
}

bool has_row(const std::string& esc) {
    for (const auto& r : escape_rows())
        if (r.mark == esc[0] && r.letter == esc[1]) return true;
    return false;
}

// The test parameter is the language number, and GoogleTest repeats each TEST_P below for every
// value given at the instantiation.
class CatalogueLanguage : public ::testing::TestWithParam<int> {
protected:
    Language lang() const { return static_cast<Language>(GetParam()); }
    const LanguageTexts& texts() const { return language_texts(lang()); }
};

TEST_P(CatalogueLanguage, HasItsOwnTextsWithTheEnglishPlaceholders) {
    const auto& t = texts();
    ASSERT_EQ(t.text_count, static_cast<std::size_t>(kMsgCount));
    if (lang() != Language::english) {
        // Compares the table addresses, not the wording: a language without its own texts would
        // return the English table.
        EXPECT_NE(t.texts, language_texts(Language::english).texts)
            << t.name << " falls back to English";
    }
    for (int i = 0; i < kMsgCount; ++i) {
        auto id = static_cast<Msg>(i);
        std::string_view en = raw_text(Language::english, id);
        std::string_view tr = raw_text(lang(), id);
        // The order counts as well as the number, because printf takes its arguments by position
        // and a swapped pair would print the wrong values.
        EXPECT_EQ(placeholders(tr), placeholders(en)) << t.name << " text " << i << ": " << tr;
        EXPECT_FALSE(tr.empty()) << t.name << " text " << i;
        // The loop variable is unsigned because a plain char may be signed; a byte such as 0xE4
        // would then be negative and pass the comparison.
        for (unsigned char c : tr) EXPECT_LT(c, 0x80) << t.name << " text " << i << " is not 7-bit";
    }
}

// Help lines are checked along with the messages, since both may contain escapes.
TEST_P(CatalogueLanguage, EveryEscapeHasARow) {
    const auto& t = texts();
    auto check = [&](std::string_view s) {
        for (const auto& e : escapes(s)) EXPECT_TRUE(has_row(e)) << t.name << ": $(" << e << ") in " << s;
    };
    for (std::size_t i = 0; i < t.text_count; ++i) check(t.texts[i]);
    for (std::size_t i = 0; i < t.help_count; ++i) check(t.help[i]);
}

TEST_P(CatalogueLanguage, AnswerLettersAndQuestion) {
    EXPECT_EQ(raw_text(lang(), Msg::answer_letters), kAnswerLetters[GetParam()]);
    std::string q = convert_escapes(raw_text(lang(), Msg::question));
    // The question names its letters in order, each marked in parentheses.
    std::size_t pos = 0;
    // Each letter may appear in upper or lower case, and the nearer match wins. The search goes on
    // behind the "(x)" just found, so letters in the wrong order fail.
    for (char c : std::string(kAnswerLetters[GetParam()])) {
        std::size_t found = std::string::npos;
        for (char v : {c, static_cast<char>(std::tolower(c))}) {
            std::size_t f = q.find(std::string("(") + v + ")", pos);
            // npos is the largest value of its type, so a search that found nothing can never
            // replace a real position.
            if (f < found) found = f;
        }
        ASSERT_NE(found, std::string::npos) << texts().name << " question lacks (" << c << "): " << q;
        pos = found + 3;
    }
}

TEST_P(CatalogueLanguage, ListingHeaderAndTotalsKeepTheirColumns) {
    TextSelection sel;  // IBM PC set: one byte per escape
    std::string header = convert_escapes(raw_text(lang(), Msg::listing_header), sel);
    EXPECT_EQ(header.size(), 79u) << texts().name << ": " << header;
    std::string totals = convert_escapes(raw_text(lang(), Msg::totals_line), sel);
    char line[200];
    std::snprintf(line, sizeof line, totals.c_str(), 1234u, 123456789ul, 123456789ul, 42ul);
    std::string en = convert_escapes(raw_text(Language::english, Msg::totals_line), sel);
    char en_line[200];
    std::snprintf(en_line, sizeof en_line, en.c_str(), 1234u, 123456789ul, 123456789ul, 42ul);
    // Columns 6 to 41 hold figures that must line up in every language; text outside that range
    // may differ as long as the line fits in 79 columns.
    EXPECT_EQ(std::string(line).substr(6, 36), std::string(en_line).substr(6, 36)) << line;
    EXPECT_LE(std::string(line).size(), 79u) << line;
}

TEST_P(CatalogueLanguage, HelpTextKeepsItsStructure) {
    const auto& t = texts();
    const auto& en = language_texts(Language::english);
    // Guards the accesses below to the first, third and last help lines.
    ASSERT_GE(t.help_count, 3u);
    EXPECT_STREQ(t.help[t.help_count - 1], "") << "help must end with an empty line";
    std::string banner = t.help[0];
    EXPECT_NE(banner.find("0.94j beta"), std::string::npos) << banner;
    // A break is a help line that converts to a single character. The last line is left out, as it
    // is the empty end mark.
    auto breaks = [](const LanguageTexts& x) {
        std::vector<std::size_t> b;
        for (std::size_t i = 0; i + 1 < x.help_count; ++i)
            if (convert_escapes(x.help[i], TextSelection{}).size() == 1) b.push_back(i);
        return b;
    };
    // Only the number of breaks has to agree; a translation may place them at other lines.
    EXPECT_EQ(breaks(t).size(), breaks(en).size()) << t.name;
    int with_name = 0;
    for (std::size_t i = 0; i + 1 < t.help_count; ++i) {
        std::string line = t.help[i];
        EXPECT_FALSE(line.empty()) << t.name << " help line " << i << " is empty before the end";
        if (line.find("%s") != std::string::npos) ++with_name;
        // A line with "%s" must have that as its only conversion, and other lines must have none,
        // so a stray '%' in a translation is caught here.
        EXPECT_EQ(placeholders(line).size(), line.find("%s") != std::string::npos ? 1u : 0u)
            << t.name << " help line " << i;
        EXPECT_LE(convert_escapes(line, TextSelection{}).size(), 79u) << t.name << ": " << line;
    }
    EXPECT_EQ(with_name, 1) << t.name;
    // The usage line with the program name lies before the first break.
    EXPECT_NE(std::string(t.help[2]).find("%s"), std::string::npos) << t.name;
}

INSTANTIATE_TEST_SUITE_P(Catalogue, CatalogueLanguage, ::testing::Range(0, kLanguageCount),
                         [](const auto& param_info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so a language name with a space or hyphen would break the
                             // test run.
                             return std::string(language_texts(static_cast<Language>(param_info.param)).name);
                         });

TEST(CatalogueConversion, TableOfCases) {
    struct Case {
        const char* text;
        // An index into the program's list of sets, not the code page number: code page 437 is
        // index 10.
        int charset;
        // Decides what a letter missing from the set becomes: "$(vc)" in set 0 gives "?" when true
        // and the plain letter "c" when false.
        bool replacement;
        const char* expect;
    } cases[] = {
        {"M$(:o)gliche", 10 /* 437 */, true, "M\x94gliche"},
        {"M$(:o)gliche", 0 /* 1000 */, true, "M\x94gliche"},
        {"$(:u)ber", 1 /* 1102 */, true, "uber"},
        {"$(ss)", 1, true, "s"},
        {"$(ss)", 2 /* 1001 */, true, "\xDF"},
        {"$(vc)", 0, true, "?"},
        {"$(vc)", 0, false, "c"},
        {"$(vc)", 12 /* 852 */, true, "\x9D"},
        {"$(\"o)", 18 /* 1250 */, true, "\x8B"},
        {"$(qq)", 0, true, "?"},
        {"a$(xABC)b", 0, true, "aABCb"},
        {"end$(x)", 0, true, "end"},
        {"$(:o)$(ss)", kUtf8Charset, true, "\xC3\xB6\xC3\x9F"},
        {"$(vZ)", kUtf8Charset, true, "\xC5\xBD"},
        {"50$", 0, true, "50$"},
        {"$(a", 0, true, "$(a"},
    };
    for (const auto& c : cases) {
        TextSelection sel;
        sel.charset = c.charset;
        sel.replacement = c.replacement;
        EXPECT_EQ(convert_escapes(c.text, sel), c.expect) << c.text << " set " << c.charset;
    }
}

// A known escape takes five bytes in the text and must not grow in any set, with UTF-8 included by
// the <= in the loop.
TEST(CatalogueConversion, NeverLongerThanTheEscapedText) {
    for (const auto& r : escape_rows()) {
        std::string esc = std::string("$(") + r.mark + r.letter + ")";
        for (int cs = 0; cs <= kUtf8Charset; ++cs) {
            TextSelection sel;
            sel.charset = cs;
            EXPECT_LE(convert_escapes(esc, sel).size(), esc.size());
        }
        EXPECT_LE(std::strlen(r.utf8), 2u);
        // Together with the line above, this demands exactly two UTF-8 bytes for every row.
        EXPECT_GE(std::strlen(r.utf8), 2u) << "every escape is a non-ASCII letter";
    }
}

// The returned pointer belongs to the map, so the map must outlive every use of the result.
const char* fake_env(const std::map<std::string, std::string>& env, const char* name) {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
}

// "49,437" gives both a language and a set. An unknown set, as in "49,12345", leaves the language
// valid and the set at 0. A LANGUAGE value that is not a number falls through to COUNTRY. LANG
// only switches the set to UTF-8, does not choose a language, and gives way to a set named in
// COUNTRY.
TEST(CatalogueSelection, FromTheEnvironment) {
    struct Case {
        std::map<std::string, std::string> env;
        Language lang;
        int charset;
    } cases[] = {
        {{}, Language::english, 0},
        {{{"LANGUAGE", "49"}}, Language::german, 0},
        {{{"COUNTRY", "49,437"}}, Language::german, 10},
        {{{"COUNTRY", "358,850"}}, Language::finnish, 11},
        {{{"COUNTRY", "42,1002"}}, Language::czech, 3},
        {{{"LANGUAGE", "999"}}, Language::english, 0},
        {{{"LANGUAGE", "49,12345"}}, Language::german, 0},
        {{{"LANGUAGE", "en_GB:en"}, {"COUNTRY", "33"}}, Language::french, 0},
        {{{"language", "45"}, {"COUNTRY", "33"}}, Language::danish, 0},
        {{{"LANG", "de_DE.UTF-8"}}, Language::english, kUtf8Charset},
        {{{"LANG", "C.utf8"}, {"COUNTRY", "49"}}, Language::german, kUtf8Charset},
        {{{"LC_ALL", "C"}, {"LANG", "de_DE.UTF-8"}}, Language::english, 0},
        {{{"LANG", "de_DE.UTF-8"}, {"COUNTRY", "49,437"}}, Language::german, 10},
        {{{"COUNTRY", "1000,65001"}}, Language::bavarian, kUtf8Charset},
    };
    // Static, so that the lambda below can reach it without a capture and remain convertible to a
    // plain function pointer.
    static const std::map<std::string, std::string>* current = nullptr;
    for (const auto& c : cases) {
        current = &c.env;
        select_language_and_charset([](const char* n) { return fake_env(*current, n); });
        EXPECT_EQ(text_selection().language, c.lang);
        EXPECT_EQ(text_selection().charset, c.charset);
    }
    // The selection is global, so the defaults are restored for tests that run later in the same
    // process.
    text_selection() = TextSelection{};
}

}  // namespace
}  // namespace q9
