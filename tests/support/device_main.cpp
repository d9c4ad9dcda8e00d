// Entry of the test binaries that touch device paths: they refuse to run
// anywhere but inside the device sandbox.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/test_support.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!testsupport::InDeviceSandbox()) {
        std::fprintf(stderr, "this test touches device paths; run it inside sim/devsim\n");
        return 2;
    }
    // The test stands outside the recorder: a reset inside is only recorded,
    // so that the test sees what the run left.
    testsupport::WriteFile("/sim/harness", std::to_string(getpid()) + "\n");
    return RUN_ALL_TESTS();
}
