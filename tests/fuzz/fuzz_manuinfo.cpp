// The manufacturing information adaptation over the input as the archive's
// file. Off the device no identity command prints a line, so every line must
// come out as it went in.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "custom/custom.h"
#include "runtime/fd.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 8192) {
        return 0;  // fmemopen refuses an empty buffer
    }
    std::string input(fuzz::Bytes(data, size));
    UniqueFile in(fmemopen(input.data(), input.size(), "r"));
    FUZZ_CHECK(in);
    const fuzz::MemFile out("");
    const AdaptFailure rc = UPDATE_AdaptManuInfo(in.get(), out.fd());
    FUZZ_CHECK(rc == AdaptFailure::None);

    std::string copied(out.Size(), '\0');
    FUZZ_CHECK(::pread(out.fd(), copied.data(), copied.size(), 0) ==
               static_cast<ssize_t>(copied.size()));
    // A line is a text: bytes after a NUL inside it are not carried.
    if (input.find('\0') == std::string::npos && ::access("/proc/env", F_OK) != 0) {
        FUZZ_CHECK(copied == input);
    }
    return 0;
}
