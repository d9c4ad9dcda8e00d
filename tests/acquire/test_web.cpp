// The web download against nginx and the fault server: status states, the
// too-small and failure paths with their clean-up, certificate checks and
// the protocols a URL and its redirects may use.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "acquire/web.h"
#include "app/status.h"
#include "runtime/device.h"
#include "tests/acquire/served.h"
#include "tests/support/test_support.h"

namespace {

using served::Console;
using served::FreshRun;
using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::WriteFile;

constexpr char kTail[] = "download version failed.\nGet remote bin file failed.\n";

class WebTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        image_ = new std::string(testsupport::RandomBytes(3 * 1024 * 1024 + 333, 5));
        WriteFile("/sim/serve/image.bin", *image_);
        WriteFile("/sim/serve/small.bin", std::string(300, 's'));
    }
    static void TearDownTestSuite() { delete image_; }
    void SetUp() override { FreshRun(); }
    void TearDown() override { CloseUpdateLog(); }

    static int Get(const std::string& url, std::string& out) {
        int rc = 0;
        out = Console([&] { rc = UPDATE_GetWebBin(url.c_str()); });
        return rc;
    }
    static std::string* image_;
};

std::string* WebTest::image_ = nullptr;

TEST_F(WebTest, StatusFileFollowsTheTransfer) {
    // The fault server pauses 2 s after 1 MiB (no resume needed): meanwhile
    // the status file holds the rate of that point.
    std::atomic<bool> done{false};
    std::vector<std::string> seen;
    auto look = [&] {
        const std::string s = ReadFile(device::kDownloadStatFile);
        if (!s.empty() && (seen.empty() || seen.back() != s)) {
            seen.push_back(s);
        }
    };
    std::thread watcher([&] {
        while (!done) {
            look();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::string out;
    const int rc = Get("http://127.0.0.1:8080/stall/1048576/2/image.bin", out);
    done = true;
    watcher.join();
    look();
    ASSERT_EQ(rc, 0) << out;
    EXPECT_EQ(out, "");
    EXPECT_TRUE(ReadFile(device::kTmpPackage) == *image_);
    const unsigned at_stall =
        static_cast<unsigned>(1048576.0 * 100 / static_cast<double>(image_->size()));
    const std::string stall_line = "Stat:0,DownladRate:" + std::to_string(at_stall);
    EXPECT_NE(std::find(seen.begin(), seen.end(), stall_line), seen.end());
    EXPECT_EQ(seen.back(), "Stat:0,DownladRate:100");
    // Rates only grow; every state after the start is 0.
    unsigned last = 0;
    for (const std::string& s : seen) {
        unsigned stat = 9;
        unsigned rate = 0;
        ASSERT_EQ(std::sscanf(s.c_str(), "Stat:%u,DownladRate:%u", &stat, &rate), 2) << s;
        EXPECT_TRUE(stat == 0 || (stat == 1 && rate == 0 && &s == &seen.front())) << s;
        EXPECT_GE(rate, last) << s;
        last = rate;
    }
    EXPECT_EQ(std::string(g_status.DownloadUrl.data()),
              "http://127.0.0.1:8080/stall/1048576/2/image.bin");
    EXPECT_STREQ(g_status.DownloadFile.data(), "/tmp/Program.bin");
    EXPECT_EQ(g_status.DownloadTotal, static_cast<double>(image_->size()));
}

TEST_F(WebTest, SmallAnswersAreTooSmallAndStay) {
    struct Case {
        const char* url;
        const char* first;  // the line before the too-small report
        std::string stays;  // what the package file holds afterwards
        bool whole;         // all of it (else a part)
    };
    const Case cases[] = {
        {"http://127.0.0.1/small.bin", "", std::string(300, 's'), true},
        // Without a length the transfer ends too small whatever it brought.
        {"http://127.0.0.1:8080/nolength/image.bin", "", *image_, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        FreshRun();
        std::string out;
        EXPECT_EQ(Get(c.url, out), 2);
        EXPECT_EQ(out, std::string(c.first) + "File too small, maybe no file on website." + kTail);
        const std::string stayed = ReadFile(device::kTmpPackage);
        EXPECT_TRUE(c.whole ? stayed == c.stays : stayed.find(c.stays) != std::string::npos);
        EXPECT_EQ(ReadFile(device::kDownloadStatFile).rfind("Stat:2,", 0), 0u);
        EXPECT_EQ(g_status.Stat, kStatTooSmall);
    }
    // An error page is no small package but a failed download, removed
    // with its status file.
    FreshRun();
    std::string failed;
    EXPECT_EQ(Get("http://127.0.0.1/missing.bin", failed), 4);
    EXPECT_EQ(failed, std::string("Http breakpoint transmission fails. err is 0/404\n"
                                  "Download failed err is[4]\n"
                                  "Fail to call curl_easy_perform, err:22") +
                          kTail);
    EXPECT_FALSE(testsupport::FileExists(device::kTmpPackage));
    EXPECT_FALSE(testsupport::FileExists(device::kDownloadStatFile));
    // What lies at the package's path before (an earlier run's answer, or
    // anyone's file) is never taken for the download: a new file replaces it.
    FreshRun();
    ASSERT_TRUE(WriteFile(device::kTmpPackage, "left by an earlier run", 0666));
    std::string out;
    EXPECT_EQ(Get("http://127.0.0.1/image.bin", out), 0);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(ReadFile(device::kTmpPackage) == *image_);
    struct stat st {};
    ASSERT_EQ(stat(device::kTmpPackage, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(g_status.Stat, 0u);
}

TEST_F(WebTest, RefusedTransfersFailAndCleanUp) {
    ASSERT_TRUE(WriteFile("/tmp/secret.txt", std::string(20000, 'x')));
    struct Case {
        std::string url;
        int err;  // libcurl's code
    };
    const Case cases[] = {
        {"https://127.0.0.1:8443/image.bin", 60},  // authority not trusted
        {"https://nvr/image.bin", 60},             // name not in the certificate
        {"ftp://127.0.0.1/image.bin", 1},          // only http and https
        {"file:///tmp/secret.txt", 1},
        {"http://127.0.0.1:8080/redirect/file:///tmp/secret.txt", 1},
        {"http://127.0.0.1:8080/redirect/ftp://127.0.0.1/image.bin", 1},
        {"http://127.0.0.1:1/image.bin", 7},  // nothing listens there
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        FreshRun();
        std::string out;
        EXPECT_EQ(Get(c.url, out), 4);
        EXPECT_NE(out.find("Fail to call curl_easy_perform, err:" + std::to_string(c.err) + kTail),
                  std::string::npos)
            << out;
        EXPECT_FALSE(FileExists(device::kTmpPackage));
        EXPECT_FALSE(FileExists(device::kDownloadStatFile));
        EXPECT_EQ(g_status.Stat, kStatFailed);
    }
    // A redirect to the same server is followed.
    FreshRun();
    std::string out;
    EXPECT_EQ(Get("http://127.0.0.1:8080/redirect/https://127.0.0.1/image.bin", out), 0) << out;
    EXPECT_TRUE(ReadFile(device::kTmpPackage) == *image_);
}

TEST_F(WebTest, ProgressWithoutTotalIsZeroPercent) {
    ASSERT_EQ(InitDownloadStat(), 0);
    EXPECT_EQ(ReadFile(device::kDownloadStatFile), "Stat:1,DownladRate:0");
    EXPECT_EQ(UPDATE_DownloadProgress(nullptr, 0, 5000, 0, 0), 0);
    EXPECT_EQ(ReadFile(device::kDownloadStatFile), "Stat:0,DownladRate:0");
    EXPECT_EQ(UPDATE_DownloadProgress(nullptr, 300, 111, 0, 0), 0);
    EXPECT_EQ(ReadFile(device::kDownloadStatFile), "Stat:0,DownladRate:37");
    EXPECT_EQ(g_status.DownloadNow, 111.0);
}

}  // namespace
