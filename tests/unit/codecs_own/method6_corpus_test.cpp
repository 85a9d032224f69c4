// The bits of method 6 are frozen: method6_corpus_sha256.txt holds the SHA-256 of the block
// that each corpus file packs to with models 0, 6, 9 and 16 (pass on, level 3). The test
// repacks every file and compares; the larger texts fill the 16 MiB arena, so their blocks
// also pin its recycling at the default level.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "codecs/own/run_length_ppm.hpp"
#include "q9_run.hpp"

namespace q9::ppm {
namespace {

// The digest as sha256sum prints it.
std::string sha256_hex(test::ScratchDir& dir, const std::vector<std::uint8_t>& data) {
    dir.write("block", data);
    const test::RunResult r = dir.run({"sha256sum", "block"});
    return r.out.substr(0, 64);
}

TEST(Method6Frozen, CorpusBlocksKeepTheirHashes) {
    std::ifstream table(std::string(Q9_SOURCE_DIR) + "/tests/unit/codecs_own/method6_corpus_sha256.txt");
    ASSERT_TRUE(table.good());
    std::string line;
    int checked = 0;
    test::ScratchDir dir;
    while (std::getline(table, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        int model = 0;
        std::string name, hash;
        std::size_t size = 0;
        in >> model >> name >> size >> hash;
        const std::string text = test::read_file(test::shared_path("corpus/" + name));
        ASSERT_FALSE(text.empty()) << name;
        std::vector<std::uint8_t> x(kPrefix);
        fill_history_prefix(x.data());
        x.insert(x.end(), text.begin(), text.end());
        const std::vector<std::uint8_t> block = pack_block(x, text.size(), settings_from_options(model, -1));
        EXPECT_EQ(block.size(), size) << model << " " << name;
        EXPECT_EQ(sha256_hex(dir, block), hash) << model << " " << name;
        ++checked;
    }
    EXPECT_EQ(checked, 40);
}

// At level 0 these texts outgrow the 1 MiB arena, so the blocks also pin the moment it fills
// and the order in which contexts, symbols and matches are recycled (including the match
// candidates that recycling takes out of the search).
TEST(Method6Frozen, BlocksThatRecycleTheSmallestArena) {
    struct Case {
        int model;
        const char* name;
        std::size_t size;
        const char* hash;
    };
    const Case cases[] = {
        {9, "alice29.txt", 55410, "bd09216708a32b22fb4069888112d2d5c3ea6c346acda8bd2d18e59a2e7ec1a8"},
        {0, "asyoulik.txt", 49081, "72a04abc6012a15092fa4a6f02d27b61f0cd6f0c803426a18d43dc15402354f4"},
    };
    test::ScratchDir dir;
    for (const Case& c : cases) {
        const std::string text = test::read_file(test::shared_path(std::string("corpus/") + c.name));
        std::vector<std::uint8_t> x(kPrefix);
        fill_history_prefix(x.data());
        x.insert(x.end(), text.begin(), text.end());
        const std::vector<std::uint8_t> block = pack_block(x, text.size(), settings_from_options(c.model, 0));
        EXPECT_EQ(block.size(), c.size) << c.model << " " << c.name;
        EXPECT_EQ(sha256_hex(dir, block), c.hash) << c.model << " " << c.name;
    }
}

// Every corpus file comes back from its block with the default settings (model 9, the pass,
// level 3).
TEST(Method6Corpus, EveryFileRoundTrips) {
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(test::shared_path("corpus"))) {
        SCOPED_TRACE(entry.path().filename().string());
        const std::vector<std::uint8_t> data = test::read_bytes(entry.path());
        std::vector<std::uint8_t> x(kPrefix);
        fill_history_prefix(x.data());
        x.insert(x.end(), data.begin(), data.end());
        const std::vector<std::uint8_t> block = pack_block(x, data.size(), settings_from_options(-1, -1));
        ASSERT_GE(block.size(), kHeader);
        std::vector<std::uint8_t> out;
        const char* error = nullptr;
        ASSERT_TRUE(unpack_block(block.data(), block.size(), data.size(), out, error)) << error;
        EXPECT_TRUE(out == data);
        ++files;
    }
    EXPECT_EQ(files, 10);
}

}  // namespace
}  // namespace q9::ppm
