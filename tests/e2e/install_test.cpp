// The files a system install brings: the man page (checked against the parser's letters and
// by groff) and `cmake --install` into a scratch prefix.
#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/command_line.hpp"
#include "engine/fatal.hpp"
#include "q9_run.hpp"

namespace q9 {
namespace {

using test::RunResult;
using test::ScratchDir;

const std::filesystem::path kManPage = std::filesystem::path(Q9_BUILD_DIR) / "q9.1";

// True when the parser takes `word` as a command word (with the archive name x.zip).
bool parser_accepts(const std::string& word) {
    std::vector<std::string> args = {"q9", word, "x.zip"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    Options opts;
    try {
        parse_command_line(static_cast<int>(argv.size()), argv.data(), opts);
    } catch (const FatalError&) {
        return false;
    } catch (const ExitRequest& e) {
        return e.status == 0;  // help
    }
    return true;
}

// The letters the parser takes: as commands, and as options after the list and add commands
// (an option that wants a value is tried with a number and with a type letter too).
std::set<char> parser_letters(bool commands) {
    std::set<char> out;
    const std::string candidates = "ABCDEFGHIJKLMNOPQRSTUVWXYZ$?#!";
    for (char c : candidates) {
        if (commands) {
            if (parser_accepts(std::string(1, c))) out.insert(c);
            continue;
        }
        for (const char* cmd : {"L", "A", "X"}) {
            for (const char* value : {"", "1", "Z", "N"}) {
                if (parser_accepts(std::string(cmd) + c + value)) out.insert(c);
            }
        }
    }
    return out;
}

// The item heads (the word after .B, .BI or .BR on the line after .TP) of one section of the
// page, each split at ", " and cut to its first character, upper-cased.
std::set<char> page_letters(const std::string& section) {
    std::istringstream in(test::read_file(kManPage));
    std::set<char> out;
    std::string line;
    bool inside = false, after_tp = false;
    while (std::getline(in, line)) {
        if (line.rfind(".SH ", 0) == 0) {
            inside = line == ".SH " + section;
            continue;
        }
        if (!inside) continue;
        if (line == ".TP") {
            after_tp = true;
            continue;
        }
        if (after_tp) {
            after_tp = false;
            std::istringstream words(line);
            std::string macro, head;
            words >> macro >> head;
            if (macro != ".B" && macro != ".BI" && macro != ".BR") continue;
            std::string rest;
            std::getline(words, rest);
            if (macro == ".BR") head += rest;  // ".BR h \", \" ?" lists several letters
            for (std::size_t i = 0; i < head.size(); ++i) {
                bool starts = i == 0 || head[i - 1] == ' ' || head[i - 1] == '"';
                if (!starts || head[i] == '"' || head[i] == ',' || head[i] == ' ') continue;
                out.insert(static_cast<char>(std::toupper(static_cast<unsigned char>(head[i]))));
            }
        }
    }
    return out;
}

TEST(ManPage, NamesEveryLetterTheParserTakesAndNoOther) {
    ASSERT_TRUE(std::filesystem::exists(kManPage)) << kManPage;
    std::set<char> commands = parser_letters(true);
    std::set<char> options = parser_letters(false);
    ASSERT_TRUE(commands.count('A') && commands.count('X')) << "the walk found no commands";
    ASSERT_TRUE(options.count('Y') && options.count('V')) << "the walk found no options";
    EXPECT_EQ(page_letters("COMMANDS"), commands);
    EXPECT_EQ(page_letters("OPTIONS"), options);
}

TEST(ManPage, GroffRendersItWithoutWarnings) {
    if (!test::have_program("groff")) GTEST_SKIP() << "groff not installed";
    ScratchDir dir;
    RunResult r = dir.run({"groff", "-man", "-ww", "-z", kManPage.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

TEST(Install, PutsProgramManPageAndCompletionUnderThePrefix) {
    ScratchDir dir;
    RunResult r = dir.run({"cmake", "--install", Q9_BUILD_DIR, "--prefix", (dir / "usr").string()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* f : {"usr/bin/q9", "usr/share/man/man1/q9.1.gz",
                          "usr/share/bash-completion/completions/q9", "usr/share/doc/q9/copyright"})
        EXPECT_TRUE(dir.exists(f)) << f;
    RunResult v = dir.run({(dir / "usr/bin/q9").string(), "--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_NE(v.out.find("q9 0."), std::string::npos) << v.out;
}

}  // namespace
}  // namespace q9
