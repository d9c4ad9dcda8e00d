// Complete two-stage updates of a package fetched from the sandbox's real
// servers: TFTP (tftpd-hpa) and HTTP (nginx).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "runtime/device.h"
#include "tests/app/e2e.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::CountLines;
using testsupport::ReadFile;

class Served : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        e2e::MakeKeys();
        images_ = new e2e::Images(e2e::MakeImages(500000, 100, 51));
        ASSERT_EQ(e2e::BuildPackage(*images_, {}, "/sim/serve/Program.bin"), 0);
    }
    static void TearDownTestSuite() { delete images_; }
    static e2e::Images* images_;
};
e2e::Images* Served::images_ = nullptr;

TEST_F(Served, OverTftpAndHttp) {
    for (const char* args :
         {"-tftp 127.0.0.1 all -wait", "-mycloud http://127.0.0.1/Program.bin all -wait"}) {
        SCOPED_TRACE(args);
        e2e::PrepareDevice();
        e2e::EraseFlash();
        const e2e::Run r = e2e::RunUpdate(args);
        EXPECT_EQ(r.Status, 0) << r.Out.substr(0, 3000);
        EXPECT_TRUE(e2e::KernelWritten(*images_));
        EXPECT_TRUE(e2e::ProgramWritten(*images_));
        EXPECT_EQ(CountLines(r.Out, "update all success!"), 1);
        // Fetched into RAM: handed over in place.
        EXPECT_NE(r.Out.find("Launch update cmd (chmod +x /tmp/busybox;/tmp/busybox update "
                             "-local '/tmp/' 'all' '-w' -loop)"),
                  std::string::npos)
            << r.Out.substr(0, 3000);
        EXPECT_EQ(CountLines(ReadFile(device::kUpdateRecord), "Upgraded Verion: TQKDV300R003B04"),
                  1);
        EXPECT_EQ(e2e::RebootSequences(r.Events), 0);
    }
}

// A check-only run whose watch gives up (instant pauses: its 601 polls pass
// at once) while the worker still waits on a server that answers nothing
// for 3 s: the run ends only after the worker's download has ended, with
// the worker's own failure lines before the process is gone.
TEST_F(Served, CheckOnlyFailureWaitsForTheWorker) {
    e2e::PrepareDevice();
    ASSERT_TRUE(testsupport::WriteFile("/sim/pauses", "instant\n"));
    const e2e::Run r =
        e2e::RunUpdate("-mycloud http://127.0.0.1:8080/hang/3/Program.bin all -check");
    std::remove("/sim/pauses");
    EXPECT_NE(r.Status, 0);
    const size_t gave_up = r.Out.find("load or update failed!err:-10\n");
    ASSERT_NE(gave_up, std::string::npos) << e2e::OutTail(r);
    EXPECT_NE(r.Out.find("Get remote bin file failed.\n", gave_up), std::string::npos)
        << e2e::OutTail(r);
    EXPECT_EQ(e2e::RebootSequences(r.Events), 0);
}

}  // namespace
