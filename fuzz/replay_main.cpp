// Runs a fuzz target over files given on the command line, or every file below the given
// directories, so that the seed corpora replay as ordinary tests without libFuzzer. A path
// that does not exist fails the run: a seed directory that went missing would otherwise
// pass unnoticed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    std::size_t count = 0;
    auto run = [&](const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
        ++count;
    };
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        fs::path p(argv[i]);
        if (fs::is_directory(p)) {
            std::vector<fs::path> files;
            for (auto& e : fs::recursive_directory_iterator(p))
                if (e.is_regular_file()) files.push_back(e.path());
            std::sort(files.begin(), files.end());
            for (auto& f : files) run(f);
        } else if (fs::exists(p)) {
            run(p);
        } else {
            std::fprintf(stderr, "no such seed file or directory: %s\n", argv[i]);
            status = 1;
        }
    }
    std::fprintf(stderr, "replayed %zu inputs\n", count);
    return status;
}
