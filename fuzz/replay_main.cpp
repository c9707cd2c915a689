// Runs a fuzz target once on every input file of the folders (or files) named on the command line: the seed
// and regression inputs, in builds without libFuzzer. A folder that does not exist holds no input.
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
    for (int i = 1; i < argc; ++i) {
        const fs::path place(argv[i]);
        std::error_code ec;
        std::vector<fs::path> files;
        if (fs::is_directory(place, ec)) {
            for (const auto& entry : fs::directory_iterator(place))
                if (entry.is_regular_file()) files.push_back(entry.path());
        } else if (fs::is_regular_file(place, ec)) {
            files.push_back(place);
        }
        std::sort(files.begin(), files.end());
        for (const fs::path& file : files) {
            std::ifstream in(file, std::ios::binary);
            const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            ++count;
        }
    }
    std::printf("replayed %zu inputs\n", count);
    return 0;
}
