// The customisation archive on the simulated board: archives made with zip,
// what loadtools and flash_tool received, the board's events and the log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "custom/custom.h"
#include "package/format.h"
#include "runtime/log.h"
#include "tests/custom/custom_board.h"
#include "tests/flash/device_board.h"
#include "tests/support/test_support.h"

namespace {

using customtest::kLog;
using customtest::LoggedBy;
using flashtest::SameBytes;
using Files = std::map<std::string, std::string>;
using Lines = std::vector<std::string>;

constexpr char kArchive[] = "/tmp/custom.zip";
constexpr char kStage[] = "/var/tmp/zipstage";
constexpr char kZip[] = "/sim/host/zip";
constexpr char kBoardEnv[] =
    "DEVICE_SERIAL_NUMBER:QKD0123456789\n"
    "MAC_ADDRESS:00:1a:2b:3c:4d:5e\n"
    "BOARD_SERIAL_NUMBER:B0123456789\n";
// Each of these three must stay equal to its line in kBoardEnv: the tests expect them where the
// archive brought other values.
constexpr char kDeviceSerial[] = "DEVICE_SERIAL_NUMBER:QKD0123456789\n";
constexpr char kDeviceMac[] = "MAC_ADDRESS:00:1a:2b:3c:4d:5e\n";
constexpr char kBoardSerial[] = "BOARD_SERIAL_NUMBER:B0123456789\n";

// The archive unpacks into a directory of the call's own (its random part
// shown as XXXXXX).
constexpr char kLoggedUnpack[] = "unzip /tmp/custom.zip -d /tmp/.custom.XXXXXX .";
constexpr char kLoggedManuFile[] = "UPDATE_LoadManuInfo file : /tmp/oem/manuinfo.txt.";
// These command texts serve twice: as the line the module logs and, with "exec " before it, as the
// event the board records.
constexpr char kLoadManu[] = "loadtools /tmp/oem/manuinfoTmp.txt ManuInfo";
constexpr char kLoadCfg[] = "loadtools /tmp/oem/cfginfo.txt CfgInfo";
constexpr char kWriteLogo[] = "flash_tool w /tmp/bootlogo_non.gz";
constexpr char kWriteRes[] = "flash_tool w /tmp/res_compress.tar.gz";

// A line with each unpack directory's six random characters shown as XXXXXX.
std::string MaskPrivateDir(std::string line) {
    constexpr std::string_view kPrefix = "/tmp/.custom.";
    constexpr size_t kRandom = 6;
    for (size_t at = line.find(kPrefix); at != std::string::npos;
         at = line.find(kPrefix, at + kPrefix.size())) {
        const size_t from = at + kPrefix.size();
        if (from + kRandom <= line.size() &&
            std::all_of(line.begin() + static_cast<std::ptrdiff_t>(from),
                        line.begin() + static_cast<std::ptrdiff_t>(from + kRandom),
                        [](unsigned char c) { return std::isalnum(c) != 0; })) {
            line.replace(from, kRandom, "XXXXXX");
        }
    }
    return line;
}

// What the customisation logged, the unpack directory's random part masked.
Lines Logged(const std::string& log) {
    Lines out;
    for (const std::string& line : LoggedBy(log, "custom")) {
        out.push_back(MaskPrivateDir(line));
    }
    return out;
}

// Packs files (archive names, contents) with zip into path, with entries for
// the folders as zip -r makes them unless dirEntries is false.
void MakeArchive(const Files& files, bool dirEntries = true, const std::string& path = kArchive) {
    // zip adds to an archive that already exists, so the old one goes first; otherwise entries of
    // an earlier case would stay in it. A failing ASSERT in this function leaves only the
    // function, not the test that called it.
    ASSERT_EQ(testsupport::RunCommand(std::string("rm -rf ") + kStage + " " + path), 0);
    for (const auto& [name, data] : files) {
        const std::string full = std::string(kStage) + "/" + name;
        // A name without a folder, such as "manuinfo.txt", leaves the stage folder itself here, so
        // this also creates the stage.
        ASSERT_EQ(testsupport::RunCommand("mkdir -p " + full.substr(0, full.rfind('/'))), 0);
        ASSERT_TRUE(testsupport::WriteFile(full, data));
    }
    std::string out;
    // zip runs inside the stage so that entries are named "oem/cfginfo.txt" and not by their full
    // path. For the same reason path has to be absolute.
    ASSERT_EQ(testsupport::RunCommand(std::string("cd ") + kStage + " && " + kZip + " -q -r " +
                                          (dirEntries ? "" : "-D ") + path + " .",
                                      &out),
              0)
        << out;
}

// The board's records of these command lines run.
Lines Execs(const Lines& commands) {
    // The "exec " prefix matches what Events() leaves on the lines it returns, so both can be
    // compared directly.
    Lines out;
    for (const std::string& c : commands) {
        out.push_back("exec " + c);
    }
    return out;
}

class CustomTest : public ::testing::Test {
  protected:
    // Tests with several cases call this again for each one. It puts back the standard environment
    // text and drops the faults, so a case sets its own only afterwards.
    void SetUp() override {
        // What an earlier case unpacked or stored would otherwise pass for the result of this one,
        // above all where a test only asks whether a file exists. The two climbed files are paths
        // that ClimbingEntriesStayBelowTmp expects to stay absent. The archive itself is not
        // removed here; MakeArchive replaces it.
        ASSERT_EQ(testsupport::RunCommand("rm -rf /tmp/oem /tmp/bootlogo_non.gz "
                                          "/tmp/res_compress.tar.gz /sim/loadtools/* "
                                          "/sim/flash_tool/* /tmp/var /var/devcap/climbed.txt "
                                          "/var/climbed_abs.txt"),
                  0);
        flashtest::SetProcText("env", kBoardEnv);
        flashtest::ClearFaults();
        ASSERT_EQ(OpenUpdateLog(kLog), 0);
    }
    void TearDown() override { CloseUpdateLog(); }

    flashtest::Outcome Load() {
        return flashtest::Observe(kLog, [] { return UPDATE_LoadCustom(kArchive); });
    }
    // The board programs started during the call.
    static Lines Events(const flashtest::Outcome& o) {
        return flashtest::EventsStartingWith(o.Events, "exec ");
    }
    static std::string Loaded(const std::string& what) {
        return testsupport::ReadFile("/sim/loadtools/" + what);
    }
};

// Archives that give the device nothing: only the unpack and the look for
// the manufacturing file happen.
TEST_F(CustomTest, ArchiveWithoutKnownFilesOnlyUnpacks) {
    const std::vector<std::pair<const char*, Files>> cases = {
        {"no known files", {{"oem/readme.txt", "hello\n"}, {"oem/logo.png", "PNG"}}},
        {"known files outside oem",
         {{"manuinfo.txt", "MAC_ADDRESS:ff\n"},
          {"cfginfo.txt", "X\n"},
          {"bootlogo_non.gz", "LOGO"},
          {"res.zip", "RES"},
          {"other/manuinfo.txt", "MAC_ADDRESS:ff\n"}}},
    };
    for (const auto& [name, files] : cases) {
        SCOPED_TRACE(name);
        MakeArchive(files);
        const flashtest::Outcome o = Load();
        EXPECT_EQ(o.Result, 0);
        EXPECT_EQ(Logged(o.Log), (Lines{kLoggedUnpack, kLoggedManuFile}));
        EXPECT_EQ(Events(o), Lines{});
        EXPECT_EQ(o.Console.find("UPDATE_"), std::string::npos) << o.Console;
    }
}

// The manufacturing information that reached loadtools, line rule by line rule.
TEST_F(CustomTest, ManufacturingLinesKeepTheDevicesIdentity) {
    struct Case {
        const char* Name;
        std::string Env;
        std::string ManuInfo;
        std::string Want;
    };
    const std::string longRun(511, 'A');
    const std::vector<Case> cases = {
        {"key with its colon", kBoardEnv, "MODEL:NVR-8\nMAC_ADDRESS:ff:ff:ff:ff:ff:ff\nHW:2\n",
         std::string("MODEL:NVR-8\n") + kDeviceMac + "HW:2\n"},
        {"longer key beginning with the name", kBoardEnv, "MAC_ADDRESS_2:ee:ee\n", kDeviceMac},
        {"bare line feed and the name after the key", kBoardEnv, "\nHW_VERSION:MAC_ADDRESS\nMAC\n",
         "\nHW_VERSION:MAC_ADDRESS\nMAC\n"},
        {"leading colons skipped", kBoardEnv, ":::DEVICE_SERIAL_NUMBER:ARCHIVE\n", kDeviceSerial},
        {"last line without its end", kBoardEnv, "BOARD_SERIAL_NUMBER:ARCHIVE", kBoardSerial},
        {"identity command prints nothing",
         "DEVICE_SERIAL_NUMBER:QKD0123456789\nMAC_ADDRESS:00:1a:2b:3c:4d:5e\n",
         "BOARD_SERIAL_NUMBER:ARCHIVE\nMAC_ADDRESS:ff\n",
         std::string("BOARD_SERIAL_NUMBER:ARCHIVE\n") + kDeviceMac},
        {"first line the command prints, unchanged",
         "WIFI_MAC_ADDRESS:11:22 \t\nMAC_ADDRESS:33:44\n", "MAC_ADDRESS:ff\n",
         "WIFI_MAC_ADDRESS:11:22 \t\n"},
        {"lines taken 511 characters at a time", kBoardEnv,
         longRun + "MAC_ADDRESS:ff\n" + longRun + "tail\n",
         longRun + kDeviceMac + longRun + "tail\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        SetUp();
        flashtest::SetProcText("env", c.Env);
        MakeArchive({{"oem/manuinfo.txt", c.ManuInfo}});
        const flashtest::Outcome o = Load();
        EXPECT_EQ(o.Result, 0);
        EXPECT_TRUE(SameBytes(Loaded("ManuInfo"), c.Want)) << Loaded("ManuInfo");
        EXPECT_EQ(Events(o), Execs({kLoadManu}));
        EXPECT_EQ(Logged(o.Log), (Lines{kLoggedUnpack, kLoggedManuFile, kLoadManu}));
    }
}

// The whole archive: the device's identity kept, configuration loaded, logo
// and resources written, every step in order and logged only.
TEST_F(CustomTest, FullArchiveReachesTheDevice) {
    const std::string logo = testsupport::RandomBytes(3000, 7);
    const std::string res = testsupport::RandomBytes(5000, 8);
    const std::string cfg = "@@\r\nE_CONFIG_VER:1.00\r\nCHANNELS:8\r\n$$\r\n";
    MakeArchive({{"oem/manuinfo.txt",
                  "MODEL:NVR-8\nDEVICE_SERIAL_NUMBER:X1\nMAC_ADDRESS:ff:ff\n"
                  "BOARD_SERIAL_NUMBER:X2\nVENDOR:ACME\n"},
                 {"oem/cfginfo.txt", cfg},
                 {"oem/bootlogo_non.gz", logo},
                 {"oem/res.zip", res}});
    const flashtest::Outcome o = Load();
    EXPECT_EQ(o.Result, 0);
    EXPECT_EQ(Loaded("ManuInfo"), std::string("MODEL:NVR-8\n") + kDeviceSerial + kDeviceMac +
                                      kBoardSerial + "VENDOR:ACME\n");
    EXPECT_EQ(Loaded("CfgInfo"), cfg);
    EXPECT_TRUE(SameBytes(testsupport::ReadFile("/sim/flash_tool/bootlogo_non.gz"), logo));
    EXPECT_EQ(Events(o), Execs({kLoadManu, kLoadCfg, kWriteLogo, kWriteRes}));
    EXPECT_EQ(Logged(o.Log),
              (Lines{kLoggedUnpack, kLoggedManuFile, kLoadManu, kLoadCfg, kWriteLogo, kWriteRes}));
    EXPECT_EQ(o.Console.find("loadtools"), std::string::npos) << o.Console;

    // The logo was moved out of the archive's folder; the resources were
    // packed beside it, holding res.zip as it came.
    EXPECT_FALSE(testsupport::FileExists("/tmp/oem/bootlogo_non.gz"));
    std::string listing;
    EXPECT_EQ(testsupport::RunCommand("tar tzf /sim/flash_tool/res_compress.tar.gz", &listing), 0);
    EXPECT_EQ(listing, "res.zip\n");
    EXPECT_EQ(testsupport::RunCommand("mkdir -p /tmp/unpacked && tar xzf "
                                      "/sim/flash_tool/res_compress.tar.gz -C /tmp/unpacked"),
              0);
    EXPECT_TRUE(SameBytes(testsupport::ReadFile("/tmp/unpacked/res.zip"), res));

    // The adapted copy and the folder it lies in are this user's alone.
    struct stat st {};
    ASSERT_EQ(stat("/tmp/oem/manuinfoTmp.txt", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat("/tmp/oem", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A failing step is logged and the next one still runs; the result stays 0.
TEST_F(CustomTest, FailingStepsDoNotStopTheOthers) {
    struct Case {
        const char* Fault;
        Lines Failures;  // logged in this order
        Lines Stored;    // what the board still received
    };
    const std::vector<Case> cases = {
        {"flash_tool fail 1",
         {"UPDATE_LoadLogoFile bootlogo_non.gz failed."},
         {"/sim/loadtools/ManuInfo", "/sim/loadtools/CfgInfo",
          "/sim/flash_tool/res_compress.tar.gz"}},
        {"flash_tool fail",
         {"UPDATE_LoadLogoFile bootlogo_non.gz failed.", "UPDATE_LoadLogoFile res.zip failed."},
         {"/sim/loadtools/ManuInfo", "/sim/loadtools/CfgInfo"}},
        {"loadtools fail 1",
         {"UPDATE_LoadManuInfo failed."},
         {"/sim/loadtools/CfgInfo", "/sim/flash_tool/bootlogo_non.gz",
          "/sim/flash_tool/res_compress.tar.gz"}},
        {"loadtools fail",
         {"UPDATE_LoadManuInfo failed.", "UPDATE_LoadCfgInfo failed."},
         {"/sim/flash_tool/bootlogo_non.gz", "/sim/flash_tool/res_compress.tar.gz"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Fault);
        SetUp();
        MakeArchive({{"oem/manuinfo.txt", "MAC_ADDRESS:ff\n"},
                     {"oem/cfginfo.txt", "CFG\n"},
                     {"oem/bootlogo_non.gz", "LOGO"},
                     {"oem/res.zip", "RES"}});
        flashtest::AddFault(c.Fault);
        const flashtest::Outcome o = Load();
        EXPECT_EQ(o.Result, 0);
        // Every program was still started, in order.
        EXPECT_EQ(Events(o), Execs({kLoadManu, kLoadCfg, kWriteLogo, kWriteRes}));
        Lines failures;
        for (const std::string& line : Logged(o.Log)) {
            if (line.find("failed") != std::string::npos) {
                failures.push_back(line);
            }
        }
        EXPECT_EQ(failures, c.Failures);
        for (const std::string& f : c.Stored) {
            EXPECT_TRUE(testsupport::FileExists(f)) << f;
        }
        EXPECT_EQ(o.Console.find("UPDATE_"), std::string::npos) << o.Console;
    }
}

// /tmp fills up while the resources are packed (as another user can make
// it): tar fails, and the short archive never reaches the flash.
TEST_F(CustomTest, ResourcesCutByAFullTmpAreNotWritten) {
    constexpr size_t kRes = 400000;
    MakeArchive({{"oem/res.zip", testsupport::RandomBytes(kRes, 9)}});
    // Room for the unpacked copy and half of the packed one.
    struct statvfs fs {};
    ASSERT_EQ(statvfs("/tmp", &fs), 0);
    const uint64_t room = uint64_t{fs.f_bavail} * fs.f_frsize;
    const uint64_t leave = kRes + kRes / 2;
    ASSERT_GT(room, leave);
    ASSERT_EQ(
        testsupport::RunCommand("fallocate -l " + std::to_string(room - leave) + " /tmp/filler"),
        0);
    const flashtest::Outcome o = Load();
    std::remove("/tmp/filler");
    EXPECT_EQ(o.Result, 0);
    EXPECT_EQ(Events(o), Lines{});
    const Lines log = Logged(o.Log);
    EXPECT_NE(std::find(log.begin(), log.end(), "UPDATE_LoadLogoFile res.zip failed."), log.end())
        << o.Log;
}

// A manufacturing file that cannot be read is not loaded, not even in part;
// the other steps still run.
TEST_F(CustomTest, UnreadableManufacturingFileIsNotLoaded) {
    MakeArchive({{"oem/manuinfo.txt/inside", "MAC_ADDRESS:ff\n"}, {"oem/cfginfo.txt", "CFG\n"}});
    const flashtest::Outcome o = Load();
    EXPECT_EQ(o.Result, 0);
    EXPECT_EQ(Events(o), Execs({kLoadCfg}));
    EXPECT_EQ(Logged(o.Log), (Lines{kLoggedUnpack, kLoggedManuFile,
                                    "Read MaunInfoFile: /tmp/oem/manuinfo.txt failed",
                                    "UPDATE_AdaptManuInfo file failed: /tmp/oem/manuinfo.txt.",
                                    "UPDATE_LoadManuInfo failed.", kLoadCfg}));
    EXPECT_NE(o.Console.find("\nRead MaunInfoFile: /tmp/oem/manuinfo.txt failed\n"),
              std::string::npos)
        << o.Console;
    EXPECT_EQ(o.Console.find("UPDATE_"), std::string::npos) << o.Console;
}

// Only a failed unpack fails: its status is the result and nothing else runs.
TEST_F(CustomTest, FailedUnpackIsTheResult) {
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"corrupt archive",
         [] { ASSERT_TRUE(testsupport::WriteFile(kArchive, testsupport::RandomBytes(4096, 3))); }},
        {"cut archive",
         [] {
             const std::string whole = testsupport::ReadFile(kArchive);
             ASSERT_TRUE(testsupport::WriteFile(kArchive, whole.substr(0, whole.size() / 2)));
         }},
        {"no archive", [] { ASSERT_EQ(unlink(kArchive), 0); }},
    };
    for (const auto& [name, spoil] : cases) {
        SCOPED_TRACE(name);
        SetUp();
        MakeArchive({{"oem/cfginfo.txt", "CFG\n"}, {"oem/bootlogo_non.gz", "LOGO"}});
        spoil();
        const flashtest::Outcome o = Load();
        EXPECT_GT(o.Result, 0);
        EXPECT_EQ(Logged(o.Log), (Lines{kLoggedUnpack, "tar file /tmp/custom.zip failed."}));
        EXPECT_EQ(Events(o), Lines{});
    }
}

// Entries that name a place outside "/tmp": the device's unzip drops the
// leading "/" and "../" parts, so they land in the call's own directory and
// nothing is written outside it, even through another user's links in
// "/tmp"; the archive counts as unpacked.
TEST_F(CustomTest, ClimbingEntriesStayBelowTmp) {
    // zip normalises names, so the climbing ones are made from placeholders
    // of the same length in the archive's local and central headers.
    MakeArchive({{"QQ/QQ/var/devcap/climbed.txt", "X\n"},
                 {"Qvar/climbed_abs.txt", "X\n"},
                 {"oem/cfginfo.txt", "CFG\n"}},
                false);
    std::string bytes = testsupport::ReadFile(kArchive);
    for (const auto& [from, to] : {std::pair{"QQ/QQ/", "../../"}, std::pair{"Qvar/", "/var/"}}) {
        size_t count = 0;
        for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at)) {
            bytes.replace(at, std::string(from).size(), to);
            ++count;
        }
        ASSERT_GE(count, 2U) << from;
    }
    ASSERT_TRUE(testsupport::WriteFile(kArchive, bytes));
    ASSERT_EQ(testsupport::AsOtherUser([] { return symlink("/var", "/tmp/var"); }), 0);
    const flashtest::Outcome o = Load();
    EXPECT_EQ(o.Result, 0);
    EXPECT_FALSE(testsupport::FileExists("/var/devcap/climbed.txt"));
    EXPECT_FALSE(testsupport::FileExists("/var/climbed_abs.txt"));
    EXPECT_EQ(Events(o), Execs({kLoadCfg}));
    EXPECT_EQ(testsupport::RunCommand("ls -d /tmp/.custom.* 2>/dev/null"), 1)
        << "the unpack directory is left behind";
}

TEST_F(CustomTest, ConfigurationFileLoadsOnlyWhenPresent) {
    const size_t mark = flashtest::EventMark();
    EXPECT_EQ(UPDATE_LoadCfgInfo("/tmp/oem/cfginfo.txt"), 0);
    EXPECT_EQ(flashtest::EventsStartingWith(mark, "exec "), Lines{});

    ASSERT_TRUE(testsupport::WriteFile("/tmp/cfg.txt", "CFG\n"));
    flashtest::AddFault("loadtools fail 1");
    const flashtest::Outcome o =
        flashtest::Observe(kLog, [] { return UPDATE_LoadCfgInfo("/tmp/cfg.txt"); });
    EXPECT_EQ(o.Result, 1);  // the stand-in's failure status
    EXPECT_EQ(Logged(o.Log), Lines{"loadtools /tmp/cfg.txt CfgInfo"});
    EXPECT_EQ(Events(o), Execs({"loadtools /tmp/cfg.txt CfgInfo"}));
}

// Another user (uid 65534) keeps their own content at one of the
// customisation's paths in /tmp for as long as they can, while the installer
// extracts the archive and applies it: nothing of theirs reaches loadtools or
// flash_tool.
TEST_F(CustomTest, OtherUsersFilesNeverReachTheDevice) {
    const std::string res = testsupport::RandomBytes(4000, 21);
    // Both archives are built away from kArchive, because in this test the installer itself has to
    // create that path while the other user competes for it.
    MakeArchive({{"oem/manuinfo.txt", "MODEL:GENUINE\n"}, {"oem/res.zip", res}}, true,
                "/var/tmp/genuine.zip");
    MakeArchive({{"oem/manuinfo.txt", "MODEL:THEIRS\n"}}, true, "/var/tmp/theirs.zip");
    const std::string genuine = testsupport::ReadFile("/var/tmp/genuine.zip");
    const std::string theirs_zip = testsupport::ReadFile("/var/tmp/theirs.zip");
    const std::string theirs_res = testsupport::RandomBytes(3000, 22);
    // Puts data at path whenever the path is open to them and holds anything else.
    const auto keep = [](const char* path, const std::string& data) {
        // Without O_EXCL this opens a file the installer already made as well as a new one.
        // O_NOFOLLOW makes it fail on a link at the last part of the path.
        const int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            return;
        }
        // One byte more than data lets a longer file show: for the 13 bytes of "MODEL:THEIRS\n" up
        // to 14 are read, and a count of 14 differs from 13.
        std::string now(data.size() + 1, '\0');
        if (pread(fd, now.data(), now.size(), 0) != static_cast<ssize_t>(data.size()) ||
            now.compare(0, data.size(), data) != 0) {
            // Truncating first removes the tail of a longer file, which the write alone would
            // leave. Failures are ignored because the step is repeated anyway.
            [[maybe_unused]] const int t = ftruncate(fd, 0);
            [[maybe_unused]] const ssize_t w = pwrite(fd, data.data(), data.size(), 0);
        }
        close(fd);
    };
    struct Case {
        const char* name;
        std::function<void()> step;  // the other user's, repeated
    };
    // Each case attacks one path: the extracted archive, the folder it unpacks into, or the packed
    // resources. mkdir may fail because the folder exists; keep then succeeds only if the folder
    // and the file are open to this user.
    const Case cases[] = {
        {"archive", [&] { keep(kArchive, theirs_zip); }},
        {"oem folder",
         [&] {
             mkdir("/tmp/oem", 0777);
             keep("/tmp/oem/manuinfo.txt", "MODEL:THEIRS\n");
         }},
        {"resource archive", [&] { keep("/tmp/res_compress.tar.gz", theirs_res); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // SetUp does not remove the archive, and a file left by an earlier test would already
        // occupy the path.
        std::remove(kArchive);
        // The stop file of the previous case would end the other user's loop before its first
        // step.
        std::remove("/tmp/stop-keeping");
        // The thread uses c by reference, which is sound because it is joined before the loop
        // moves on. No ASSERT may stand between here and the join: returning with the thread still
        // joinable would end the whole program.
        std::thread other([&c] {
            testsupport::AsOtherUser([&c] {
                // With no mask, the modes 0777 and 0666 used in the steps apply in full.
                umask(0);
                while (access("/tmp/stop-keeping", F_OK) != 0) {
                    c.step();
                    usleep(100);
                }
                return 0;
            });
        });
        // The head start of 20 ms, against a pause of 0.1 ms between steps, lets the other user
        // get to the path before the installer.
        usleep(20000);
        const flashtest::Outcome o = flashtest::Observe(kLog, [&genuine] {
            const int rc = UPDATE_UnpackSubImage("/var/tmp/genuine.zip", 0,
                                                 static_cast<uint32_t>(genuine.size()), kArchive);
            // A failed extraction is handed on as the result, so it shows below instead of being
            // hidden by a load of whatever lies at the path.
            return rc != 0 ? rc : UPDATE_LoadCustom(kArchive);
        });
        // The loop ends only when it sees this file, so it must be written before the join, which
        // would otherwise wait forever.
        testsupport::WriteFile("/tmp/stop-keeping", "");
        other.join();
        EXPECT_EQ(o.Result, 0) << o.Log;
        // The genuine file has no identity line, so it must arrive unchanged.
        EXPECT_EQ(Loaded("ManuInfo"), "MODEL:GENUINE\n");
        std::string listing;
        EXPECT_EQ(testsupport::RunCommand("tar tzf /sim/flash_tool/res_compress.tar.gz", &listing),
                  0);
        // The other user's content is random bytes rather than an archive with res.zip, so this
        // listing can only come from the installer's own packing.
        EXPECT_EQ(listing, "res.zip\n");
    }
}

}  // namespace
