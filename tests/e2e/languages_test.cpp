// Language and character set chosen through LANGUAGE and COUNTRY, end to end.
#include <gtest/gtest.h>

#include "messages/catalogue.hpp"
#include "q9_run.hpp"

namespace q9::test {
namespace {

struct Lang {
    const char* country;
    Language language;
};
// The help and error test runs each row twice, once through COUNTRY and once through LANGUAGE. A
// new language needs a row here to be covered by it.
const Lang kLangs[] = {
    {"1", Language::english},   {"49", Language::german},   {"31", Language::dutch},
    {"39", Language::italian},  {"48", Language::polish},   {"34", Language::spanish},
    {"1000", Language::bavarian}, {"33", Language::french}, {"45", Language::danish},
    {"36", Language::hungarian}, {"358", Language::finnish}, {"42", Language::czech},
};

// Gives a message as the program should print it in that language and character set. A %s in the
// text stays in place, so callers that expect a filled-in message must replace it themselves.
std::string converted(Language lang, Msg id, int charset) {
    TextSelection sel;
    sel.language = lang;
    sel.charset = charset;
    return convert_escapes(raw_text(lang, id), sel);
}

TEST(Languages, HelpAndErrorsInEachLanguage) {
    ScratchDir dir;
    for (const auto& l : kLangs) {
        for (const char* var : {"COUNTRY", "LANGUAGE"}) {
            RunOptions opt;
            opt.env[var] = std::string(l.country) + ",850";
            TextSelection sel;
            sel.charset = 11;  // code page 850
            const LanguageTexts& t = language_texts(l.language);

            RunResult help = dir.q9({"h"}, opt);
            EXPECT_EQ(help.status, 0);
            std::string usage = convert_escapes(t.help[2], sel);
            // A translation that lost its %s makes find return npos, and replace then throws
            // std::out_of_range, so the test fails instead of passing on an incomplete text.
            usage.replace(usage.find("%s"), 2, "q9");
            EXPECT_NE(help.out.find(usage + "\n"), std::string::npos) << t.name << " via " << var;
            std::string last = convert_escapes(t.help[t.help_count - 2], sel);
            EXPECT_NE(help.out.find(last + "\n"), std::string::npos) << t.name;

            RunResult err = dir.q9({"a-r", "x.q"}, opt);
            EXPECT_EQ(err.status, 23);
            std::string expect = "\n'-' - " + converted(l.language, Msg::err_unknown_option, 11) + "\n" +
                                 converted(l.language, Msg::unable_to_proceed, 11) + "\n";
            EXPECT_NE(err.out.find(expect), std::string::npos) << t.name << "\n" << err.out;

            RunResult unknown = dir.q9({"c"}, opt);
            EXPECT_EQ(unknown.status, 22);
            std::string cmd = converted(l.language, Msg::err_unknown_command, 11);
            cmd.replace(cmd.find("%s"), 2, "C");
            // rfind with position 0 matches only at the very start, so nothing may be printed
            // before the message. The command was typed as "c" but is reported as "C".
            EXPECT_EQ(unknown.out.rfind(cmd + "\n", 0), 0u) << t.name << "\n" << unknown.out;
        }
    }
}

TEST(Languages, TheFirstVariableThatStartsWithADigitWins) {
    ScratchDir dir;
    RunOptions opt;
    opt.env = {{"LANGUAGE", "en_GB:en"}, {"COUNTRY", "49"}};
    RunResult r = dir.q9({"a-r", "x.q"}, opt);
    EXPECT_NE(r.out.find(converted(Language::german, Msg::err_unknown_option, 0)), std::string::npos) << r.out;
    // 999 belongs to no language here, yet it starts with a digit, so the search ends at LANGUAGE
    // and COUNTRY=49 is not used. In the first run "en_GB:en" starts with a letter and is passed
    // over, which gives German.
    opt.env = {{"LANGUAGE", "999"}, {"COUNTRY", "49"}};
    r = dir.q9({"a-r", "x.q"}, opt);
    EXPECT_NE(r.out.find("unknown option"), std::string::npos) << "LANGUAGE=999 keeps English";
}

TEST(Languages, CharacterSetNumberOrUtf8Locale) {
    ScratchDir dir;
    // The German help names its options with "M$(:o)gliche ..." or similar; take any help
    // line holding an o-umlaut and see how it is printed.
    const LanguageTexts& de = language_texts(Language::german);
    std::string line;
    // Lines with '%' are passed over because the program may print them with values filled in, and
    // the raw text would then not be found in the output.
    for (std::size_t i = 0; i + 1 < de.help_count && line.empty(); ++i)
        if (std::string(de.help[i]).find("$(:o)") != std::string::npos && std::string(de.help[i]).find('%') == std::string::npos)
            line = de.help[i];
    ASSERT_FALSE(line.empty());
    struct Case {
        std::map<std::string, std::string> env;
        std::string o_umlaut;
    } cases[] = {
        {{{"COUNTRY", "49,437"}}, "\x94"},
        {{{"COUNTRY", "49,1001"}}, "\xF6"},
        {{{"COUNTRY", "49"}, {"LC_ALL", "de_DE.UTF-8"}}, "\xC3\xB6"},
        {{{"COUNTRY", "49,437"}, {"LC_ALL", "de_DE.UTF-8"}}, "\x94"},
        {{{"COUNTRY", "49,65001"}}, "\xC3\xB6"},
        {{{"COUNTRY", "49,1102"}}, "o"},
    };
    for (const auto& c : cases) {
        RunOptions opt;
        opt.env = c.env;
        RunResult r = dir.q9({"h"}, opt);
        std::string expect = line;
        for (std::size_t p; (p = expect.find("$(:o)")) != std::string::npos;) expect.replace(p, 5, c.o_umlaut);
        // Only the o-umlaut escape is replaced above. If the line holds other escapes, its exact
        // printed form is not known here, so just the bytes of the letter are looked for.
        if (expect.find("$(") == std::string::npos) {
            EXPECT_NE(r.out.find(expect), std::string::npos) << c.o_umlaut;
        } else {
            EXPECT_NE(r.out.find(c.o_umlaut), std::string::npos);
        }
    }
}

// The archive holds "new" and the disk "old!", so extraction has to ask before overwriting, and
// the content left behind shows how the letter was understood. With a single file, Yes and Always
// both leave "new", No and Never both leave "old!", and abort differs from these by status 10.
TEST(Languages, AnswerLettersOfEachLanguage) {
    struct Case {
        const char* country;
        std::string key;
        std::string content;
        int status;
    } cases[] = {
        {"42", "a", "new", 0},    // Czech Ano
        {"42", "n", "old!", 0},   // Czech Ne
        {"42", "v", "new", 0},    // Czech Vzdy (always)
        {"42", "i", "old!", 0},   // Czech Nikdy (never)
        {"42", "k", "old!", 10},  // Czech Konec (abort)
        {"358", "k", "new", 0},   // Finnish Kylla
        {"358", "e", "old!", 0},  // Finnish Ei
        {"358", "a", "new", 0},   // Finnish Aina
        {"358", "i", "old!", 0},  // Finnish Ei koskaan
        {"358", "l", "old!", 10}, // Finnish Lopeta
        {"49", "j", "new", 0},    // German Ja
        {"49", "y", "old!", 0},   // Y is no German answer: input ends, Never
    };
    for (const auto& c : cases) {
        // A fresh directory for each case keeps the archive and file of one answer from affecting
        // the next.
        ScratchDir dir;
        dir.write("a.txt", "new");
        ASSERT_EQ(dir.q9({"a", "x.q", "a.txt"}).status, 0);
        dir.write("a.txt", "old!");
        RunOptions opt;
        opt.env["COUNTRY"] = c.country;
        // Just one key is sent and then the input ends. For German, 'y' is not taken as an answer,
        // so the end of input decides: the file keeps "old!" and the status is 0.
        opt.stdin_data = c.key;
        RunResult r = dir.q9({"x", "x.q"}, opt);
        EXPECT_EQ(r.status, c.status) << c.country << " " << c.key << "\n" << r.out;
        EXPECT_EQ(dir.read("a.txt"), c.content) << c.country << " " << c.key;
    }
}

}  // namespace
}  // namespace q9::test
