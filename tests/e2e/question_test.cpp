// The Yes/No/Always/Never/Abort question with and without a terminal.
#include <gtest/gtest.h>

#include "q9_run.hpp"

namespace q9::test {
namespace {

struct Answered {
    RunResult run;
    std::string content;  // the file after the run
};

// Extracts a.txt over an existing a.txt with `input` on standard input.
Answered extract_over_existing(const RunOptions& opt, const std::vector<std::string>& extra_env = {}) {
    ScratchDir dir;
    dir.write("a.txt", "new");
    EXPECT_EQ(dir.q9({"a", "x.q", "a.txt"}).status, 0);
    dir.write("a.txt", "old!");
    (void)extra_env;
    Answered a{dir.q9({"x", "x.q"}, opt), ""};
    a.content = dir.read("a.txt");
    return a;
}

TEST(Question, WithoutATerminal) {
    struct Case {
        std::optional<std::string> input;
        std::string content;
        std::string shown;  // the letter echoed after the question
        int status;
    } cases[] = {
        {std::nullopt, "old!", "?V", 0},       // no input: Never, at once
        {std::string(""), "old!", "?V", 0},
        {std::string("n"), "old!", "?n", 0},
        {std::string("y"), "new", "?y", 0},
        {std::string("L"), "new", "?L", 0},    // Always
        {std::string("zq y"), "new", "?y", 0}, // bytes that are no answer are skipped
        {std::string("a"), "old!", "?a", 10},  // English A is Abort, not Always
    };
    for (const auto& c : cases) {
        RunOptions opt;
        opt.stdin_data = c.input;
        Answered a = extract_over_existing(opt);
        EXPECT_EQ(a.run.status, c.status) << a.run.out;
        EXPECT_EQ(a.content, c.content) << a.run.out;
        EXPECT_NE(a.run.out.find(" - Already exists, overwrite (Y)es/(N)o/A(l)ways/Ne(v)er/(A)bort " + c.shown),
                  std::string::npos)
            << a.run.out;
    }
}

TEST(Question, YesAndNoOptionsAskNothing) {
    for (auto [cmd, content] : {std::pair{"xY", "new"}, std::pair{"xN", "old!"}}) {
        ScratchDir dir;
        dir.write("a.txt", "new");
        ASSERT_EQ(dir.q9({"a", "x.q", "a.txt"}).status, 0);
        dir.write("a.txt", "old!");
        RunResult r = dir.q9({cmd, "x.q"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.find("(Y)es"), std::string::npos) << r.out;
        EXPECT_EQ(dir.read("a.txt"), content);
    }
}

TEST(Question, OneKeyOnATerminal) {
    ScratchDir dir;
    dir.write("a.txt", "new");
    ASSERT_EQ(dir.q9({"a", "x.q", "a.txt"}).status, 0);
    dir.write("a.txt", "old!");
    RunOptions opt;
    opt.use_pty = true;
    opt.pty_keys = "qy";  // q is no answer and is ignored; y needs no Enter
    RunResult r = dir.q9({"x", "x.q"}, opt);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(dir.read("a.txt"), "new");
}

}  // namespace
}  // namespace q9::test
