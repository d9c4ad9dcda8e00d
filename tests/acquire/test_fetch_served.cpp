// A signed package built by pkgtool fetched from the sandbox's real servers
// (tftpd-hpa, pyftpdlib, nginx over HTTP and HTTPS), its head and expected
// digest read on the way.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "acquire/transport.h"
#include "app/request.h"
#include "app/status.h"
#include "package/integrity.h"
#include "runtime/device.h"
#include "runtime/text.h"
#include "tests/acquire/served.h"
#include "tests/support/test_support.h"

namespace {

using served::Console;
using served::FreshRun;
using served::Head;
using testsupport::ReadFile;

// Holds a space, both kinds of quote and a semicolon, each of which would split or end the
// argument if the shell command were not quoted correctly, so a login shows that the whole text
// arrived.
constexpr char kTesterPassword[] = "se cret'\"; ok";

// Both packages are built once for the suite and compared byte for byte with what each test
// fetched. SetUp clears the traces of the previous test and opens the update log, which TearDown
// closes.
class FetchServedTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The program is 2097169 bytes, a size that is no round number of blocks. Seed 1 gives the
        // kernel bytes and seed 2 the program bytes.
        package_ = new std::string(
            served::BuildSignedPackage("/sim/serve/Program.bin", 2 * 1024 * 1024 + 17, 1));
        mkdir("/sim/serve/dir", 0755);
        // Same file name, but other seeds and another --pub value, so content and version text
        // both tell which directory was served. The signer key of the first build is reused, so
        // the device's one public key fits both packages.
        other_ = new std::string(
            served::BuildSignedPackage("/sim/serve/dir/Program.bin", 30000, 9, "DV500P99"));
    }
    static void TearDownTestSuite() {
        delete package_;
        delete other_;
    }
    void SetUp() override {
        // An empty string means that the build failed. A fatal assertion in SetUp keeps the test
        // body from running.
        ASSERT_FALSE(package_->empty());
        FreshRun();
    }
    void TearDown() override { CloseUpdateLog(); }

    // Console discards what its function returns, so the result code leaves the lambda through rc,
    // captured by reference, while the printed text goes to out.
    static int GetHead(uint16_t trans, const char* user, const char* password,
                       const char* remote_name, const char* url, Head& head, std::string& out) {
        int rc = 0;
        out = Console([&] {
            rc = UPDATE_GetImageHead(trans, 0, 0, kTypeAll, "127.0.0.1", user, password,
                                     remote_name, url, head.version, head.compat, head.digest);
        });
        return rc;
    }

    static std::string* package_;
    static std::string* other_;
};

std::string* FetchServedTest::package_ = nullptr;
std::string* FetchServedTest::other_ = nullptr;

TEST_F(FetchServedTest, EveryTransportFetchesThePackageAndReadsItsHead) {
    struct Case {
        uint16_t trans;
        const char* remote_name;
        const char* url;
    };
    // The web cases name the local package file and take the source from the URL; the others name
    // the file on the server. The two https cases need a certificate that covers the address as
    // well as the host name.
    const Case cases[] = {
        {kTransTftp, "Program.bin", ""},
        {kTransTftpAlt, "Program.bin", ""},
        {kTransFtp, "Program.bin", ""},
        {kTransWeb, device::kTmpPackage, "http://127.0.0.1/Program.bin"},
        {kTransWeb, device::kTmpPackage, "https://127.0.0.1/Program.bin"},
        {kTransWeb, device::kTmpPackage, "https://localhost/Program.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.url) + " " + std::to_string(c.trans));
        // SetUp ran only once for all cases. Without this, the package left by the previous case
        // could pass for this one's download.
        FreshRun();
        Head head;
        std::string out;
        ASSERT_EQ(GetHead(c.trans, "admin", "zobel", c.remote_name, c.url, head, out), 0) << out;
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print megabytes of binary data on a
        // mismatch.
        EXPECT_TRUE(ReadFile(device::kTmpPackage) == *package_);
        EXPECT_NE(FieldText(head.version).find("PQKDV500R002B01$"), std::string::npos);
        EXPECT_EQ(FieldText(head.compat), "QKD-K400-T8-B$OTHER");
        // The decrypted digest is the one the package's bytes give.
        EXPECT_EQ(UPDATE_CheckDigSig(device::kTmpPackage, head.digest), 0);
        if (c.trans == kTransWeb) {
            EXPECT_EQ(out, "");
            EXPECT_EQ(ReadFile(device::kDownloadStatFile), "Stat:0,DownladRate:100");
            EXPECT_EQ(ReadFile(device::kRateFile), "50");  // the download's half
            EXPECT_EQ(g_status.Stat, kStatRunning);
        } else {
            EXPECT_EQ(out, "loading Program.bin....\ndone!\n");
        }
    }
}

TEST_F(FetchServedTest, PathOnTftpFetchesFromThatDirectory) {
    UpdateRequest req{};
    req.TransType = kTransTftp;
    req.PathFlag = 1;
    CopyField(req.Path, "dir");
    std::array<char, kRequestTextSize> remote{};
    std::array<char, kRequestTextSize> local{};
    // The remote name is derived from the request's fields, so the test also covers the step from
    // PathFlag and Path to the directory asked of the server.
    ASSERT_EQ(BuildPackagePaths(req, remote, local), 0);
    Head head;
    std::string out;
    ASSERT_EQ(GetHead(kTransTftp, "admin", "zobel", remote.data(), "", head, out), 0) << out;
    // Had the directory been dropped, the transfer would still succeed but deliver the other
    // package from the served root.
    EXPECT_TRUE(ReadFile(device::kTmpPackage) == *other_);
    EXPECT_NE(FieldText(head.version).find("DV500P99"), std::string::npos);
}

TEST_F(FetchServedTest, FtpPasswordWithSpaceQuotesAndSemicolonReachesTheServer) {
    std::string out;
    int rc = 0;
    out = Console([&] {
        rc = UPDATE_GetRemoteBin(kTransFtp, "127.0.0.1", "tester", kTesterPassword, "Program.bin",
                                 "");
    });
    ASSERT_EQ(rc, 0) << out;
    EXPECT_TRUE(ReadFile(device::kTmpPackage) == *package_);
    EXPECT_NE(ReadFile(served::kFtpLog).find("USER 'tester' logged in."), std::string::npos);
    const std::string log = ReadFile(device::kUpdateLog);
    EXPECT_NE(log.find("ftpget -u 'tester' -p ****** '127.0.0.1' /tmp/Program.bin"),
              std::string::npos);
    // This part of the password comes before its first quote, so it would be found however the
    // rest was escaped.
    EXPECT_EQ(log.find("se cret"), std::string::npos);
    EXPECT_EQ(out.find("se cret"), std::string::npos);

    // A wrong password is the server's refusal, three times over.
    FreshRun();
    // This is the real password cut off at its first quote, so the refusal also shows that a
    // truncated password could not have passed above.
    out = Console([&] {
        rc = UPDATE_GetRemoteBin(kTransFtp, "127.0.0.1", "tester", "se cret", "Program.bin", "");
    });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, "loading Program.bin....\nload bin file failed! please try again!\n");
}

// The client's first two attempts find nothing on the server; the package
// appears during the second pause (real pauses) and the third attempt
// fetches it as the first would have.
TEST_F(FetchServedTest, TftpFetchThatSucceedsAtTheThirdAttempt) {
    std::remove("/sim/pauses");
    // Emptied before the publisher starts, because pauses left from an earlier test would make it
    // publish too soon.
    ASSERT_TRUE(testsupport::WriteFile("/sim/events", ""));
    mkdir("/sim/serve/late", 0755);
    std::remove("/sim/serve/late/Program.bin");
    // A run that pauses less often ends the wait instead of hanging it.
    std::atomic<bool> running{true};
    std::thread publisher([&] {
        while (running && testsupport::CountLines(ReadFile("/sim/events"), "sleep 1") < 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // The loop ends on the second pause or on the end of the fetch; only the first is a reason
        // to publish.
        if (running) {
            testsupport::WriteFile("/sim/serve/late/Program.bin", *package_);
        }
    });
    int rc = -1;
    const std::string out = Console([&] {
        rc = UPDATE_GetRemoteBin(kTransTftp, "127.0.0.1", "", "", "/late/Program.bin", "");
    });
    // Cleared before the join, or a fetch with fewer than two pauses would leave the publisher
    // looping. The join comes before the final removal, so the file cannot be written again after
    // it.
    running = false;
    publisher.join();
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "loading Program.bin....\ndone!\n");
    // One pause after each of the two failed attempts and none after the successful third.
    EXPECT_EQ(testsupport::CountLines(ReadFile("/sim/events"), "sleep 1"), 2);
    EXPECT_TRUE(ReadFile(device::kTmpPackage) == *package_);
    std::remove("/sim/serve/late/Program.bin");
}

}  // namespace
