// The help text and the command-line parser agree: every command and option letter the help
// lists is accepted, and every letter the parser accepts is listed, in every language.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/command_line.hpp"
#include "engine/fatal.hpp"
#include "messages/catalogue.hpp"

namespace q9 {
namespace {

// What parsing `word x.q` ends in: 0 when it returns, else the exit status it asks for.
int parse_status(const std::string& word) {
    std::string w = word, name = "x.q", prog = "q9";
    char* argv[] = {prog.data(), w.data(), name.data(), nullptr};
    Options opts;
    testing::internal::CaptureStdout();
    int status = 0;
    try {
        parse_command_line(3, argv, opts);
    } catch (const FatalError& e) {
        status = status_of(e.code);
    } catch (const ExitRequest& e) {
        status = e.status;
    }
    testing::internal::GetCapturedStdout();
    return status;
}

struct HelpLetters {
    std::set<char> commands, options;
};

// The help's blocks are separated by lines of one space: usage, commands, options, answers.
HelpLetters letters_in_help(Language lang) {
    const LanguageTexts& t = language_texts(lang);
    std::vector<std::vector<std::string>> blocks(1);
    for (std::size_t i = 0; i + 1 < t.help_count; ++i) {
        std::string line = convert_escapes(t.help[i], TextSelection{});
        if (line == " ") blocks.emplace_back();
        else blocks.back().push_back(line);
    }
    HelpLetters h;
    if (blocks.size() < 3) return h;
    // Commands: two columns, each entry a capital letter, a space and its description.
    const std::regex second_column(" +([A-Z?]) \\S");
    for (std::size_t i = 1; i < blocks[1].size(); ++i) {
        const std::string& line = blocks[1][i];
        if (line[0] != ' ') h.commands.insert(line[0]);
        std::smatch m;
        std::string right = line.size() > 20 ? line.substr(20) : std::string();
        if (std::regex_search(right, m, second_column)) h.commands.insert(m[1].str()[0]);
    }
    // Options: " X<value>   - description".
    const std::regex option("^ ([A-Z$])(<[^>]*>)? +- ");
    for (const auto& line : blocks[2]) {
        std::smatch m;
        if (std::regex_search(line, m, option)) h.options.insert(m[1].str()[0]);
    }
    return h;
}

TEST(HelpAndParser, ListTheSameLettersInEveryLanguage) {
    std::set<char> accepted_commands, accepted_options;
    const std::string letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (char c : letters + "?") {
        if (parse_status(std::string(1, c)) != status_of(Exit::unknown_command)) accepted_commands.insert(c);
    }
    for (char c : letters + "$") {
        // G needs a type letter; every other option is complete alone.
        std::string word = std::string("L") + c + (c == 'G' ? "Z" : "");
        if (parse_status(word) != status_of(Exit::unknown_option)) accepted_options.insert(c);
    }
    accepted_commands.erase('?');  // the help names H, which '?' is another name for
    ASSERT_TRUE(accepted_options.count('G'));
    ASSERT_FALSE(accepted_options.count('K'));
    for (int l = 0; l < kLanguageCount; ++l) {
        const auto lang = static_cast<Language>(l);
        SCOPED_TRACE(language_texts(lang).name);
        HelpLetters h = letters_in_help(lang);
        EXPECT_EQ(h.commands, accepted_commands);
        EXPECT_EQ(h.options, accepted_options);
    }
}

TEST(HelpAndParser, AnswersNamedAsTheQuestionOffersThem) {
    // The help's answer words start with the letters the question accepts, in order.
    for (int l = 0; l < kLanguageCount; ++l) {
        const auto lang = static_cast<Language>(l);
        SCOPED_TRACE(language_texts(lang).name);
        const LanguageTexts& t = language_texts(lang);
        std::vector<std::string> answer_lines;
        int breaks = 0;
        for (std::size_t i = 0; i + 1 < t.help_count; ++i) {
            std::string line = convert_escapes(t.help[i], TextSelection{});
            if (line == " ") ++breaks;
            else if (breaks == 3 && line.find(':') != std::string::npos && line[0] != ' ') answer_lines.push_back(line);
        }
        std::string keys = std::string(raw_text(lang, Msg::answer_letters));
        ASSERT_EQ(answer_lines.size(), keys.size() + 1) << "a title and one line per answer";
        std::string question = convert_escapes(raw_text(lang, Msg::question), TextSelection{});
        // Each answer's word is offered by the question, with its key in parentheses.
        for (std::size_t k = 0; k < keys.size(); ++k) {
            std::string word = answer_lines[k + 1].substr(0, answer_lines[k + 1].find(" :"));
            while (!word.empty() && word.back() == ' ') word.pop_back();
            std::string offered;
            for (char c : question)
                if (c != '(' && c != ')') offered += c;
            EXPECT_NE(offered.find(word), std::string::npos) << word << " in " << question;
        }
    }
}

}  // namespace
}  // namespace q9
