// The command line end to end: every refusal of the parser with its output and exit
// status, the help text and its pager, and the start-up with closed descriptors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>

#include "q9_run.hpp"

namespace q9::test {
namespace {

// Each test starts the q9 program as a child process in a scratch directory of its own and judges
// it only from outside, by exit status, captured output and the files it leaves. No test needs
// another to have run first; within a test the order does matter, since later runs read the
// archive that earlier ones made. Run options switch a child to a pseudo-terminal or to closed
// standard descriptors, which is how the pager, the progress display and the start-up are reached.
const char* kBanner = "Q9 Archiver 0.94j beta";
const char* kTerminating = "Program unable to proceed - terminating!\n";

// All rows run in turn in one directory that holds only f.txt. Rows that name f.txt give the
// command a real input, so their status comes from the refusal and not from a missing file.
TEST(CommandLine, FailureTable) {
    ScratchDir dir;
    dir.write("f.txt", "data");
    // One command line with its expected outcome. For example, aV10 and aV15 must both end in 23,
    // because 15 itself is still too small a volume.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string expect;      // must appear in standard output
        bool terminating;        // ends with the error exit's last line
    } cases[] = {
        {{}, 1, "Valid commands are:", false},
        {{"c"}, 22, "Unknown command 'C'\n", false},
        {{"-x", "a.q"}, 22, "Unknown command '-'\n", false},
        {{"a-r", "x.q"}, 23, "\n'-' - unknown option\n", true},
        {{"aK", "x.q"}, 23, "\n'K' - unknown option\n", true},
        {{"aGW", "x.q"}, 23, "\n'GW' - unknown option\n", true},
        {{"aG", "x.q"}, 23, "unknown option\n", true},
        {{"aOQ", "x.q"}, 23, "\n'O' - unknown option\n", true},
        {{"aM", "x.q"}, 21, "\nM? - Command not supported (for specified archive type)\n", true},
        {{"aMx", "x.q"}, 21, "\nM? - Command not supported", true},
        {{"aM9", "x.q", "f.txt"}, 21, "\nM9 - Command not supported", true},
        {{"a", "x.xyz", "f.txt"}, 21, "Command not supported (for specified archive type)\n", true},
        {{"a"}, 13, "\n .??? - Archives type not supported in this version\n", true},
        {{"x"}, 13, "\n .??? - Archives type not supported", true},
        {{"a", "x.", "f.txt"}, 13, "\n .??? - Archives type not supported", true},
        {{"aV10", "x.q", "f.txt"}, 23, "\n'V10' - volume size must be more than 15 bytes\n", true},
        {{"aV15", "x.q", "f.txt"}, 23, "\n'V15' - volume size must be more than 15 bytes\n", true},
        {{"h"}, 0, "Interactive prompt responses:", false},
        {{"?"}, 0, "Environment variables used are:", false},
        {{"l", "nothing-here.q"}, 4, "\nnothing-here.q - Cannot open data file", false},
        {{"l", "nothing-here.xyz"}, 6, "No matching archives found\n", true},
    };
    for (const auto& c : cases) {
        RunResult r = dir.q9(c.args);
        // The row without arguments has no first word to show, so it gets a label of its own.
        std::string what = c.args.empty() ? "(no arguments)" : c.args[0];
        EXPECT_EQ(r.status, c.status) << what << "\n" << r.out;
        EXPECT_NE(r.out.find(c.expect), std::string::npos) << what << "\n" << r.out;
        if (c.terminating) {
            // The size test must come first: with output shorter than the ending, the subtraction
            // would wrap round and compare would throw instead of failing the row.
            EXPECT_TRUE(r.out.size() >= std::strlen(kTerminating) &&
                        r.out.compare(r.out.size() - std::strlen(kTerminating), std::string::npos,
                                      kTerminating) == 0)
                << what << "\n" << r.out;
        }
    }
    // One check after the loop covers every row, as they share the directory; a stray x.q from any
    // of them would show here.
    EXPECT_EQ(dir.files(), std::vector<std::string>{"f.txt"}) << "a refused command writes nothing";
}

TEST(CommandLine, UsageAndHelpSections) {
    ScratchDir dir;
    RunResult usage = dir.q9({});
    // Banner, usage lines and the command list: the first two sections.
    EXPECT_EQ(usage.out.rfind(kBanner, 0), 0u) << usage.out;
    EXPECT_NE(usage.out.find("Usage: q9 command[<options>..] <archive> [<data files>..]\n"), std::string::npos);
    EXPECT_NE(usage.out.find("H Help                        X Extract files with path\n"), std::string::npos);
    EXPECT_EQ(usage.out.find("Valid options are:"), std::string::npos) << "only two sections";

    RunResult help = dir.q9({"h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("    1008:ebcdic)\n"), std::string::npos);
    EXPECT_EQ(help.out.find("<--"), std::string::npos) << "no pager without a terminal";
    // The banner is the help text's first line, printed once.
    EXPECT_EQ(help.out.find(kBanner, 1), std::string::npos);
}

TEST(CommandLine, BannerAloneBeforeTheReport) {
    ScratchDir dir;
    dir.write("f.txt", "x");
    RunResult r = dir.q9({"a", "x.q", "f.txt"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.rfind(std::string(kBanner), 0), 0u) << r.out;
    // Index of the second line. Without any line break npos + 1 gives 0, and the comparison then
    // meets the banner and fails cleanly.
    std::size_t second = r.out.find('\n') + 1;
    // 14 is the length of the expected line with its line break, so the report must follow the
    // banner directly.
    EXPECT_EQ(r.out.compare(second, 14, "Creating: x.q\n"), 0) << r.out;
    EXPECT_EQ(r.out.find("OS/2"), std::string::npos) << r.out;
}

TEST(CommandLine, LongOptionsBeforeTheCommandWord) {
    ScratchDir dir;
    RunResult help = dir.q9({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind(std::string(kBanner), 0), 0u) << help.out;
    EXPECT_NE(help.out.find("Valid commands are:"), std::string::npos) << help.out;
    RunResult version = dir.q9({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind(std::string(kBanner), 0), 0u) << version.out;
    // The leading line break makes the version stand on a line of its own.
    const std::string version_line = "\nq9 " Q9_VERSION_FOR_TESTS "\n";
    EXPECT_TRUE(version.out.ends_with(version_line)) << version.out;
    // Both line breaks are already accounted for by the ending above, so a count of 2 leaves room
    // for just one line before it.
    EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 2) << version.out;
    // No x.zip exists here; status 23 shows that the option is refused before the archive matters.
    EXPECT_EQ(dir.q9({"--bogus", "l", "x.zip"}).status, 23);
    // After the command word "--" is an ordinary name.
    dir.write("--v", "data");
    RunResult add = dir.q9({"a", "x.q", "--v"});
    EXPECT_EQ(add.status, 0) << add.out;
}

TEST(CommandLine, ProgressOnlyOnATerminal) {
    ScratchDir dir;
    std::string big(3 << 20, '\0');
    // Repeatable varied bytes without a random generator: bits 13 to 20 of the product, so index 0
    // gives 0 and index 1 gives 187.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    dir.write("big.bin", big);
    ASSERT_EQ(dir.q9({"aM0", "x.q", "big.bin"}).status, 0);
    RunResult piped = dir.q9({"t", "x.q"});
    EXPECT_EQ(piped.status, 0) << piped.out;
    EXPECT_EQ(piped.err, "") << "no percentages on a file or pipe";
    test::RunOptions tty;
    tty.use_pty = true;
    RunResult on_terminal = dir.q9({"t", "x.q"}, tty);
    EXPECT_EQ(on_terminal.status, 0) << on_terminal.out;
    // The pattern takes a percent sign, two digits or blanks, a space and a carriage return, as in
    // "%42 ", which redraws the same line.
    EXPECT_TRUE(std::regex_search(on_terminal.out, std::regex("%[ 0-9][0-9] \r"))) << on_terminal.out;
}

TEST(CommandLine, HelpPagerWaitsForKeysOnATerminal) {
    ScratchDir dir;
    RunOptions opt;
    opt.use_pty = true;
    // Twenty keys are more than the five and two pauses expected below, so neither run has to wait
    // for a key that never comes.
    opt.pty_keys = std::string(20, ' ');
    RunResult r = dir.q9({"hP10"}, opt);
    EXPECT_EQ(r.status, 0) << r.out;
    // 51 lines before the end mark: pauses after 10, 20, 30, 40 and 50 lines.
    std::size_t pauses = 0;
    for (std::size_t p = r.out.find("<--"); p != std::string::npos; p = r.out.find("<--", p + 1)) ++pauses;
    EXPECT_EQ(pauses, 5u) << r.out;
    // Percentages are rounded down: 10 of 51 lines is 19.6, shown as 19, and 50 of 51 is 98.04,
    // shown as 98.
    EXPECT_NE(r.out.find("<--19%-->\r"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("<--98%-->\r"), std::string::npos) << r.out;

    RunResult every24 = dir.q9({"hP0"}, opt);
    std::size_t n = 0;
    for (std::size_t p = every24.out.find("<--"); p != std::string::npos; p = every24.out.find("<--", p + 1)) ++n;
    EXPECT_EQ(n, 2u) << "hP0 pages every 24 lines";
}

// The system hands out the lowest free descriptor, so an archive opened while standard output is
// closed could receive that number, and the report would then be written into it.
TEST(CommandLine, ClosedStandardDescriptorsNeverReachTheArchive) {
    ScratchDir dir;
    dir.write("f.txt", "some data for the archive");
    ASSERT_EQ(dir.q9({"a", "x.q", "f.txt"}).status, 0);
    // Taken before the closed runs; listing and testing only read, so the bytes must stay
    // identical. The add comes after this comparison because it changes the archive.
    std::string before = dir.read("x.q");
    RunOptions closed;
    closed.close_std = true;
    EXPECT_EQ(dir.q9({"l", "x.q"}, closed).status, 0);
    EXPECT_EQ(dir.q9({"t", "x.q"}, closed).status, 0);
    EXPECT_EQ(dir.read("x.q"), before) << "the report went into the archive";
    // Adding with closed descriptors still writes a sound archive.
    dir.write("g.txt", "more");
    EXPECT_EQ(dir.q9({"a", "x.q", "g.txt"}, closed).status, 0);
    // Listed with ordinary descriptors, since the output is needed here. The space after the 2
    // keeps a total such as 20 from matching.
    RunResult list = dir.q9({"l", "x.q"});
    EXPECT_NE(list.out.find("Total: 2 "), std::string::npos) << list.out;
}

}  // namespace
}  // namespace q9::test
