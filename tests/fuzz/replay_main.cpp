// Runs a fuzz target once over every file of the corpora named on the command
// line: the regression run of the ordinary builds, without libFuzzer.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/fd.h"
#include "runtime/io.h"

// Collects the input files, reads each one whole and passes it to the fuzz target linked into the
// program. A directory contributes the regular files directly inside it, without descending
// further, and another argument is taken as a file. A broken FUZZ_CHECK aborts the process, so
// later inputs are not run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Weak, so a target without an initializer still links; the address is then null and main skips
// the call.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

int main(int argc, char** argv) {
    if (LLVMFuzzerInitialize != nullptr) {
        LLVMFuzzerInitialize(&argc, &argv);
    }
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path arg(argv[i]);
        if (std::filesystem::is_directory(arg)) {
            for (const auto& e : std::filesystem::directory_iterator(arg)) {
                if (e.is_regular_file()) {
                    inputs.push_back(e.path());
                }
            }
        } else {
            inputs.push_back(arg);
        }
    }
    // An empty corpus directory ends here too, so a run that tested nothing does not count as a
    // pass.
    if (inputs.empty()) {
        std::fprintf(stderr, "no corpus inputs\n");
        return 1;
    }
    for (const auto& path : inputs) {
        const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        std::vector<uint8_t> bytes;
        if (fd && ::fstat(fd.get(), &st) == 0) {
            bytes.resize(static_cast<size_t>(st.st_size));
        }
        if (!fd ||
            ReadFull(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    std::fprintf(stderr, "%zu inputs replayed\n", inputs.size());
    return 0;
}
