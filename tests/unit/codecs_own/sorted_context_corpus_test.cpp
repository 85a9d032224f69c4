// The streams of own methods 5 and 10 are frozen: sorted_context_corpus_sha256.txt holds the
// size and SHA-256 of what each corpus file (and all ten of them as one member, the way a
// solid unit reaches the codec) packs to. Each row is repacked, compared and unpacked again.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "codecs/own/sorted_copy.hpp"
#include "codecs/standard/ranked_lz.hpp"
#include "support/memory_io.hpp"
#include "support/q9_run.hpp"

namespace q9 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each table row drives one pass: its name picks the input, its method number picks the pack and
// unpack pair, and its size and hash judge the packed bytes before they are unpacked. The order of
// these names matters, because the "all" input joins the files in this order, so reordering them
// changes what both "all" rows must hold.
const char* const kCorpus[] = {"alice29.txt", "asyoulik.txt", "fireworks.jpeg", "geo.protodata", "html",
                               "kppkn.gtb",   "lcet10.txt",   "paper-100k.pdf", "plrabn12.txt",  "urls.10K"};

Bytes corpus_input(const std::string& name) {
    if (name != "all") return test::read_bytes(test::shared_path("corpus/" + name));
    Bytes all;
    for (const char* file : kCorpus) {
        const Bytes d = test::read_bytes(test::shared_path(std::string("corpus/") + file));
        all.insert(all.end(), d.begin(), d.end());
    }
    return all;
}

std::string sha256_hex(test::ScratchDir& dir, const Bytes& data) {
    dir.write("packed", data);
    // sha256sum prints the 64 hex digits first and the file name after them. Shorter output passes
    // through as it is and shows up as a hash mismatch.
    return dir.run({"sha256sum", "packed"}).out.substr(0, 64);
}

TEST(SortedContextCorpus, PackedFormsKeepTheirHashesAndReadBack) {
    std::ifstream table(std::string(Q9_SOURCE_DIR) + "/tests/unit/codecs_own/sorted_context_corpus_sha256.txt");
    ASSERT_TRUE(table.good());
    test::ScratchDir dir;
    std::string line;
    unsigned rows = 0;
    while (std::getline(table, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        unsigned method = 0;
        std::string name, hash;
        std::size_t size = 0;
        in >> method >> name >> size >> hash;
        SCOPED_TRACE("method " + std::to_string(method) + " " + name);
        // A row whose first field is not a number leaves method at 0 and ends the whole test here,
        // not just that row.
        ASSERT_TRUE(method == 5 || method == 10);
        const MethodFn pack = method == 5 ? ranked_lz_pack : own_m10_pack;
        const MethodFn unpack = method == 5 ? ranked_lz_unpack : own_m10_unpack;
        const Bytes data = corpus_input(name);
        const Bytes packed = test::pack_with(pack, data);
        EXPECT_EQ(packed.size(), size);
        EXPECT_EQ(sha256_hex(dir, packed), hash) << "row: " << method << " " << name << " " << packed.size();
        // Starts as a failure, so an unpack that never sets the status cannot pass.
        Status st = Status::damaged;
        const Bytes out = test::unpack_with(unpack, packed, data.size(), &st);
        EXPECT_EQ(st, Status::ok);
        EXPECT_EQ(out.size(), data.size());
        // Compared as a bool so that a mismatch does not print whole files.
        EXPECT_TRUE(out == data) << "contents differ";
        ++rows;
    }
    // Ten files plus "all" give 11 inputs, times two methods makes 22 rows, so a table that is cut
    // short fails even if its remaining rows match.
    EXPECT_EQ(rows, 2 * (std::size(kCorpus) + 1));
}

}  // namespace
}  // namespace q9
