// Runs a fuzz target without libFuzzer: every file named on the command line (or found in a
// folder named there), then a fixed number of pseudo-random mutations of those inputs. Used as a
// regression test in ordinary builds; the same targets build as libFuzzer binaries with clang.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// A folder's files in name order, so that the fixed seed below picks the same inputs on every
// system and every run.
void Collect(const fs::path& path, std::vector<std::vector<std::uint8_t>>& inputs) {
    std::error_code error;
    if (fs::is_directory(path, error)) {
        std::vector<fs::path> entries;
        for (fs::directory_iterator it(path, error), end; !error && it != end;
             it.increment(error)) {
            entries.push_back(it->path());
        }
        std::sort(entries.begin(), entries.end());
        for (const fs::path& entry : entries) Collect(entry, inputs);
        return;
    }
    if (!fs::is_regular_file(path, error)) return;
    std::ifstream in(path, std::ios::binary);
    inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::vector<std::uint8_t>> inputs;
    int rounds = 2000;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--rounds=", 0) == 0) {
            rounds = std::atoi(arg.c_str() + 9);
        } else {
            Collect(arg, inputs);
        }
    }
    if (inputs.empty()) inputs.push_back({});
    for (const auto& input : inputs) LLVMFuzzerTestOneInput(input.data(), input.size());

    // Fixed seed: a failure found here is found again on the next run.
    std::mt19937 random(12345);
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::uint8_t> input = inputs[random() % inputs.size()];
        const int edits = 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits; ++e) {
            switch (random() % 4) {
                case 0:
                    if (!input.empty()) input[random() % input.size()] = random();
                    break;
                case 1:
                    input.insert(input.begin() + (input.empty() ? 0 : random() % input.size()),
                                 static_cast<std::uint8_t>(random()));
                    break;
                case 2:
                    if (!input.empty()) input.resize(random() % input.size());
                    break;
                default:
                    if (input.size() >= 4) {
                        // Extreme counts and lengths are what hostile peers send.
                        const std::size_t at = random() % (input.size() - 3);
                        const std::uint8_t pattern = (random() % 2) ? 0xFF : 0x7F;
                        input[at] = 0xFF;
                        input[at + 1] = 0xFF;
                        input[at + 2] = 0xFF;
                        input[at + 3] = pattern;
                    }
            }
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("ran %zu inputs and %d mutations\n", inputs.size(), rounds);
    return 0;
}
