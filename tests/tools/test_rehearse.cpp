// pkgtool rehearse run as a release engineer runs it: a package built by
// pkgtool, the complete update on a sandboxed recorder, the report read back
// (its JSON parsed independently).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/text.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::ReadFile;
using testsupport::RunCommand;
using testsupport::WriteFile;

class RehearseTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new std::string(testsupport::MakeHostTempDir("rehearse"));
        for (const char* key : {"signer", "other"}) {
            ASSERT_EQ(Pkgtool("keygen --bits 2048 --out " + Arg(key)), 0);
        }
        ASSERT_TRUE(WriteFile(Path("uImage"), testsupport::RandomBytes(300001, 1)));
        ASSERT_TRUE(WriteFile(Path("program"), testsupport::RandomBytes(40 * (2048 + 64), 2)));
        std::string out;
        ASSERT_EQ(Pkgtool("build -o " + Arg("Program.bin") +
                              " --inner TQKDV300R003B04 --pub A1204"
                              " --compat 'QKD-K400-T8-B$QKD-K400-T16-B' --kernel " +
                              Arg("uImage") + " --program " + Arg("program") + " --tool " +
                              ShellQuote(UPDATE_TOOL_PATH) + " --encrypt --key " + Arg("signer") +
                              " --layout 9",
                          &out),
                  0)
            << out;
    }
    static void TearDownTestSuite() { delete dir_; }

    static std::string Path(const std::string& name) { return *dir_ + "/" + name; }
    static std::string Arg(const std::string& name) { return ShellQuote(Path(name)); }
    static int Pkgtool(const std::string& args, std::string* out = nullptr) {
        return RunCommand(ShellQuote(PKGTOOL_PATH) + " " + args, out);
    }
    // A field of the JSON report, read by Python's parser.
    static std::string Json(const std::string& file, const std::string& expr) {
        std::string out;
        RunCommand(
            "python3 -c " +
                ShellQuote("import json,sys; d=json.load(open(sys.argv[1])); print(" + expr + ")") +
                " " + ShellQuote(file),
            &out);
        while (!out.empty() && out.back() == '\n') {
            out.pop_back();
        }
        return out;
    }
    static std::string* dir_;
};
std::string* RehearseTest::dir_ = nullptr;

TEST_F(RehearseTest, GoodPackageIsInstalledAndReported) {
    std::string out;
    const int rc = Pkgtool("rehearse " + Arg("Program.bin") + " --pubkey " + Arg("signer.pub") +
                               " --json " + Arg("good.json"),
                           &out);
    EXPECT_EQ(rc, 0) << out;
    for (const char* line : {
             "rehearsal: accepted\n",
             "  compared: Local PubVersion: A1203\n",
             "  compared: Image PubVersion: A1204\n",
             "signature checked, matches; decryption decrypted by the tool (5 image parts)\n",
             "image: partition /dev/mtd4, 300001 bytes, right\n",
             "image: partition /dev/mtd5, 84480 bytes, right\n",
             "  command: /usr/sbin/nandwrite -o /dev/mtd5 -g ",
             "transport: usb (update -local /mnt/usb all)\n",
             "boot environment before: the boot loader takes mtd2 (mtd2 valid 0x7fffc; mtd7 "
             "valid 0x7fffc)\n",
             "boot environment after: the boot loader takes mtd2 (mtd2 valid 0x7fffc; mtd7 "
             "valid 0x7fffc)\n  no variable changed\n",
             "reboot: yes\n",
             "stage 2 started: ",
             "result: code 0: Update success. System reboot now...\nrehearsal passed\n",
         }) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    const std::string json = Path("good.json");
    EXPECT_EQ(Json(json, "d['result'], d['code'], d['accepted']"), "ok 0 True");
    EXPECT_EQ(Json(json, "[(i['partition'], i['bytes'], i['check']) for i in d['images']]"),
              "[('/dev/mtd4', 300001, 'right'), ('/dev/mtd5', 84480, 'right')]");
    EXPECT_EQ(Json(json, "d['checks']['signature'], len(d['stage_starts'])"), "checked, matches 2");
    // "--json -": standard output is the JSON alone.
    ASSERT_EQ(Pkgtool("rehearse " + Arg("Program.bin") + " --pubkey " + Arg("signer.pub") +
                          " --json - 2>/dev/null | python3 -c " +
                          ShellQuote("import json,sys; d=json.load(sys.stdin); "
                                     "print(d['result'], d['verdict'])"),
                      &out),
              0);
    EXPECT_EQ(out, "ok accepted\n");
}

// A recorder whose boot environment no boot loader takes (both copies'
// CRCs broken) gets the new images, but the rehearsal fails: it would not
// boot them. The report says so before and after.
TEST_F(RehearseTest, BrokenBootEnvironmentFailsTheRehearsal) {
    const std::string board = Path("broken-env");
    ASSERT_EQ(RunCommand("mkdir -p " + ShellQuote(board + "/dev")), 0);
    for (const char* copy : {"mtd2", "mtd7"}) {
        std::string env = testsupport::BootEnvCopy(0x80000, 0x7fffc);
        env[0] = static_cast<char>(env[0] ^ 1);
        ASSERT_TRUE(WriteFile(board + "/dev/" + copy, env));
    }
    std::string out;
    EXPECT_EQ(Pkgtool("rehearse " + Arg("Program.bin") + " --pubkey " + Arg("signer.pub") +
                          " --board " + ShellQuote(board) + " --json " + Arg("broken.json"),
                      &out),
              1)
        << out;
    for (const char* line : {
             "image: partition /dev/mtd5, 84480 bytes, right\n",
             "boot environment before: no valid copy (mtd2 invalid; mtd7 invalid)\n",
             "boot environment after: no valid copy (mtd2 invalid; mtd7 invalid)\n",
             "result: code 0: Update success. System reboot now...\nrehearsal failed\n",
         }) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
    EXPECT_EQ(Json(Path("broken.json"),
                   "d['result'], d['code'], d['boot_environment']['after']['taken'], "
                   "d['boot_environment']['after']['valid']"),
              "failed 0 none False");
}

// A boot loader update rewrites both copies' CRCs: on a recorder whose
// primary copy was stale (its CRC broken, the boot loader on the backup),
// the primary is rebuilt from the backup, never made valid with the stale
// variables it held, and becomes the copy taken with the variables the
// recorder booted with. The report names both copies and the writes. (Nobody answers the u-boot
// write's question, so that pass ends the run as failed; the rewrite came before it.)
TEST_F(RehearseTest, BootEnvironmentRewriteIsReported) {
    std::string out;
    ASSERT_TRUE(WriteFile(Path("uboot"), testsupport::RandomBytes(200000, 4)));
    ASSERT_EQ(Pkgtool("build -o " + Arg("uboot.bin") +
                          " --inner TQKDV300R003B04 --pub A1204 --compat QKD-K400-T8-B --kernel " +
                          Arg("uImage") + " --program " + Arg("program") + " --uboot " +
                          Arg("uboot") + " --tool " + ShellQuote(UPDATE_TOOL_PATH) + " --layout 9",
                      &out),
              0)
        << out;
    const std::string board = Path("stale-env");
    ASSERT_EQ(RunCommand("mkdir -p " + ShellQuote(board + "/dev")), 0);
    std::string stale = testsupport::BootEnvCopy(0x80000, 0x7fffc);
    stale.replace(stale.find("bootdelay=1"), 11, "bootdelay=3");
    ASSERT_TRUE(WriteFile(board + "/dev/mtd2", stale));
    ASSERT_TRUE(WriteFile(board + "/dev/mtd7", testsupport::BootEnvCopy(0x80000, 0x7fffc)));
    EXPECT_EQ(Pkgtool("rehearse " + Arg("uboot.bin") + " --board " + ShellQuote(board) +
                          " --types 'uImage program u-boot' --json " + Arg("rewrite.json"),
                      &out),
              1)
        << out;
    EXPECT_NE(out.find("boot environment before: the boot loader takes mtd7 (mtd2 invalid; mtd7 "
                       "valid 0x7fffc)\n"
                       "boot environment after: the boot loader takes mtd2 (mtd2 valid 0x7fffc; "
                       "mtd7 valid 0x7fffc)\n"
                       "  no variable changed\n"
                       "  written: mtd write mtd2 0x0 0x80000\n"
                       "  written: mtd write mtd7 0x0 0x80000\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(Json(Path("rewrite.json"),
                   "d['boot_environment']['before']['taken'], "
                   "d['boot_environment']['after']['taken'], d['boot_environment']['changed'], "
                   "d['code']"),
              "mtd7 mtd2 [] -1");
    // The operator's yes lets the boot loader's write through.
    EXPECT_EQ(Pkgtool("rehearse " + Arg("uboot.bin") + " --board " + ShellQuote(board) +
                          " --types 'uImage program u-boot' --confirm-uboot",
                      &out),
              0)
        << out;
    EXPECT_NE(out.find("Update success. System reboot now..."), std::string::npos) << out;
}

// The package brought by each transport of the sandbox's servers and
// places: the same installation, the transport named. The rows run at once
// (each mostly waits for its watch loop's polls).
TEST_F(RehearseTest, EveryTransportInstalls) {
    const char* transports[] = {"tmp", "tftp", "ftp", "http", "https"};
    std::vector<std::future<std::pair<int, std::string>>> runs;
    for (const char* t : transports) {
        runs.push_back(std::async(std::launch::async, [t] {
            std::string out;
            const int rc = Pkgtool("rehearse " + Arg("Program.bin") + " --pubkey " +
                                       Arg("signer.pub") + " --transport " + t,
                                   &out);
            return std::pair{rc, out};
        }));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        const auto [rc, out] = runs[i].get();
        EXPECT_EQ(rc, 0) << transports[i] << "\n" << out;
        EXPECT_NE(out.find(std::string("transport: ") + transports[i] + " (update "),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("image: partition /dev/mtd5, 84480 bytes, right\n"), std::string::npos)
            << transports[i] << "\n"
            << out;
    }
}

// Each refusal is named with its rule; nothing is written and the exit
// status says the recorder did not get the new images.
TEST_F(RehearseTest, RefusedPackagesNameTheirReason) {
    const struct {
        const char* what;
        std::string args;
        const char* reason;
    } cases[] = {
        {"policy", "--pubkey " + Arg("signer.pub") + " --device-pub A1204",
         "  refused by version rule: check update valid failed.\n"},
        {"compatibility", "--pubkey " + Arg("signer.pub") + " --board-type QKD-OTHER-B",
         "  refused by board compatibility: Board type is not compatible.\n"},
        {"signature", "--pubkey " + Arg("other.pub"), "  refused by signature: "},
    };
    for (const auto& c : cases) {
        std::string out;
        const std::string json = Path(std::string(c.what) + ".json");
        EXPECT_EQ(
            Pkgtool("rehearse " + Arg("Program.bin") + " " + c.args + " --json " + ShellQuote(json),
                    &out),
            1)
            << c.what << out;
        EXPECT_NE(out.find(c.reason), std::string::npos) << c.what << "\n" << out;
        EXPECT_EQ(out.find("image: "), std::string::npos) << c.what << "\n" << out;
        EXPECT_NE(out.find("rehearsal failed\n"), std::string::npos) << c.what;
        EXPECT_EQ(Json(json, "d['result'], d['code'] != 0, len(d['images'])"), "failed True 0")
            << c.what;
    }
    std::string out;
    EXPECT_EQ(Pkgtool("rehearse " + Arg("Program.bin") + " --transport carrier-pigeon", &out), 2);
    EXPECT_NE(out.find("unknown transport"), std::string::npos) << out;
}

// A rehearsal that fails names why in words: the tool's own failing lines,
// the step and partition where it failed, the last lines of the recorder's
// console; --keep keeps the recorder's files and console.
TEST_F(RehearseTest, FailedRehearsalSaysWhy) {
    const std::string small_tmp = Path("small-tmp");
    ASSERT_EQ(RunCommand("mkdir -p " + ShellQuote(small_tmp + "/sim")), 0);
    ASSERT_TRUE(WriteFile(small_tmp + "/sim/tmpsize", "200k\n"));
    std::string corrupt = testsupport::ReadFile(Path("Program.bin"));
    corrupt[corrupt.size() - 100] = static_cast<char>(corrupt[corrupt.size() - 100] ^ 0x55);
    ASSERT_TRUE(WriteFile(Path("corrupt.bin"), corrupt));
    const struct {
        const char* what;
        std::string args;
        std::vector<std::string> lines;
        const char* verdict;
    } cases[] = {
        {"small-tmp",
         Arg("Program.bin") + " --board " + ShellQuote(small_tmp),
         {"rehearsal: failed before the package's checks\n", "No space left on device\n",
          "  failed at: stage 1, starting\n"},
         "failed before the package's checks"},
        {"signature",
         Arg("Program.bin") + " --pubkey " + Arg("other.pub"),
         {"rehearsal: refused\n", "  refused by signature: Decrypt sha256 data failed!\n",
          "signature checked, does not match; decryption not reached (encrypted package)\n",
          "  failed at: stage 1, checking the package\n"},
         "refused"},
        {"crc",
         Arg("corrupt.bin"),
         {"rehearsal: refused\n", "  refused by CRC: update check crc failed.\n"},
         "refused"},
    };
    for (const auto& c : cases) {
        std::string out;
        const std::string keep = Path(std::string("kept-") + c.what);
        const std::string json = Path(std::string("why-") + c.what + ".json");
        EXPECT_EQ(Pkgtool("rehearse " + c.args + " --keep " + ShellQuote(keep) + " --json " +
                              ShellQuote(json),
                          &out),
                  1)
            << c.what << "\n"
            << out;
        for (const std::string& line : c.lines) {
            EXPECT_NE(out.find(line), std::string::npos) << c.what << ": " << line << "\n" << out;
        }
        EXPECT_EQ(Json(json, "d['verdict'], len(d['reasons']) > 0, len(d['console']) > 0"),
                  std::string(c.verdict) + " True " +
                      (std::string(c.what) == "small-tmp" ? "False" : "True"))
            << c.what;
        EXPECT_TRUE(testsupport::FileExists(keep + "/recorder/sim/events")) << c.what;
        EXPECT_TRUE(testsupport::FileExists(keep + "/console.txt")) << c.what;
    }
}

// A package whose tool is built for another layout: pkgtool info names the
// tool's layout, and a rehearsal on a board of another layout (NAND layout
// 14 has no /dev/mtd4, NOR layout 12 no NAND for nandwrite) is refused with
// that reason before any recorder runs; on its own layout it installs.
TEST_F(RehearseTest, PackagedToolOfAnotherLayoutIsRefused) {
    std::string out;
    ASSERT_EQ(Pkgtool("info " + Arg("Program.bin"), &out), 0) << out;
    EXPECT_NE(out.find("packaged tool: built for layout 9\n"), std::string::npos) << out;
    for (const char* layout : {"14", "12"}) {
        const std::string json = Path(std::string("other-layout-") + layout + ".json");
        EXPECT_EQ(Pkgtool("rehearse " + Arg("Program.bin") + " --layout " + layout + " --json " +
                              ShellQuote(json),
                          &out),
                  1)
            << out;
        const std::string reason = std::string(
                                       "layout: the packaged tool is built for layout 9, "
                                       "this recorder is layout ") +
                                   layout +
                                   ": its stage 2 would write layout 9's partitions on this board";
        EXPECT_NE(out.find("rehearsal: refused\n"), std::string::npos) << out;
        EXPECT_NE(out.find("  refused by " + reason + "\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("image: partition"), std::string::npos) << out;
        EXPECT_EQ(Json(json, "d['verdict'], d['reasons'][0]"), "refused " + reason);
    }
}

// A package built without a program image on purpose: the builder wants
// it said, and the rehearsal tells in words what became of the partition.
TEST_F(RehearseTest, PackageWithoutAProgramImageSaysWhatBecomesOfThePartition) {
    std::string out;
    const std::string build = "build -o " + Arg("kernel-only.bin") +
                              " --inner TQKDV300R003B04 --pub A1204 --compat QKD-K400-T8-B "
                              "--kernel " +
                              Arg("uImage") + " --layout 9";
    EXPECT_EQ(Pkgtool(build, &out), 1) << out;
    EXPECT_NE(out.find("no program image for partition program (/dev/mtd5)"), std::string::npos)
        << out;
    ASSERT_EQ(Pkgtool(build + " --without program", &out), 0) << out;
    EXPECT_EQ(Pkgtool("rehearse " + Arg("kernel-only.bin"), &out), 0) << out;
    EXPECT_NE(out.find("image: partition /dev/mtd5, 0 bytes, left as it was: the package holds "
                       "no image for it\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("image: partition /dev/mtd4, 300001 bytes, right\n"), std::string::npos)
        << out;
}

// Without root no sandbox can start: the rehearsal says so and reports
// nothing of a run.
TEST_F(RehearseTest, WithoutRootSaysSo) {
    // A copy another user can run wherever the build tree lies.
    std::string dir = "/tmp/pkgtool-noroot.XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    ASSERT_EQ(RunCommand("chmod 755 " + ShellQuote(dir) + " && cp " + ShellQuote(PKGTOOL_PATH) +
                         " " + ShellQuote(dir + "/pkgtool")),
              0);
    std::string out;
    EXPECT_EQ(
        RunCommand("setpriv --reuid=65534 --regid=65534 --clear-groups " +
                       ShellQuote(dir + "/pkgtool") + " rehearse " + Arg("Program.bin") + " 2>&1",
                   &out),
        2)
        << out;
    EXPECT_NE(out.find("rehearse needs root"), std::string::npos) << out;
    EXPECT_EQ(out.find("rehearsal:"), std::string::npos) << out;
    RunCommand("rm -rf " + ShellQuote(dir));
}

// An interrupt of --all-layouts (Ctrl-C, SIGTERM to the process group, or
// pkgtool killed) stops every recorder at once: nothing of the run stays in
// $TMPDIR, the decrypted package above all, and no sandbox runs on.
TEST_F(RehearseTest, InterruptLeavesNothing) {
    namespace fs = std::filesystem;
    for (const int sig : {SIGINT, SIGTERM, SIGKILL}) {
        const std::string tmp = Path("interrupt-" + std::to_string(sig));
        ASSERT_TRUE(fs::create_directories(tmp));
        const pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            setenv("TMPDIR", tmp.c_str(), 1);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(PKGTOOL_PATH, "pkgtool", "rehearse", Path("Program.bin").c_str(), "--pubkey",
                  Path("signer.pub").c_str(), "--all-layouts", static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid, 0);
        setpgid(pid, pid);
        // Once the recorders run: their folders are there.
        const auto running = [&tmp] {
            std::error_code ec;
            for (const auto& run : fs::directory_iterator(tmp, ec)) {
                for (const auto& rec : fs::directory_iterator(run.path(), ec)) {
                    if (fs::exists(rec.path() / "keep", ec) ||
                        fs::exists(rec.path() / "devsim.txt", ec)) {
                        return true;
                    }
                }
            }
            return false;
        };
        for (int i = 0; i < 600 && !running(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(running()) << sig;
        ASSERT_EQ(kill(-pid, sig), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        if (sig == SIGKILL) {
            EXPECT_TRUE(WIFSIGNALED(status));
            // The reaper ends the sandboxes and removes the folder.
            for (int i = 0; i < 400 && !fs::is_empty(tmp); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig)
                << sig << " status " << status;
        }
        std::string left;
        for (const auto& e : fs::recursive_directory_iterator(tmp)) {
            left += e.path().string() + "\n";
        }
        EXPECT_EQ(left, "") << sig;
        std::string procs;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc", ec)) {
            const std::string name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") == std::string::npos &&
                testsupport::ReadFile(e.path().string() + "/cmdline").find(tmp) !=
                    std::string::npos) {
                procs += name + " ";
            }
        }
        EXPECT_EQ(procs, "") << sig;
    }
}

// Every layout of the table at once, on a package without a tool of its
// own (each recorder's tool installs it) whose program image is not whole
// pages with spare bytes: the NAND layouts refuse it before erasing, the
// eMMC ones take it, the NOR ones refuse its images at flash offset 0 (the
// package was not built for a NOR layout) before erasing, outside their
// windows, and the two disk layouts cannot be simulated.
TEST_F(RehearseTest, AllLayoutsInOneTable) {
    ASSERT_TRUE(WriteFile(Path("short"), testsupport::RandomBytes(40 * (2048 + 64) + 100, 3)));
    std::string out;
    ASSERT_EQ(Pkgtool("build -o " + Arg("mixed.bin") +
                          " --inner TQKDV300R003B04 --pub A1204 --compat QKD-K400-T8-B --kernel " +
                          Arg("uImage") + " --program " + Arg("short"),
                      &out),
              0)
        << out;
    EXPECT_EQ(
        Pkgtool("rehearse " + Arg("mixed.bin") + " --all-layouts --json " + Arg("all.json"), &out),
        1)
        << out;
    EXPECT_NE(out.find("layout  kind   result     code     time  how it ended\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("16      eMMC   passed        0"), std::string::npos) << out;
    EXPECT_NE(out.find("9       NAND   failed       -1"), std::string::npos) << out;
    EXPECT_NE(out.find("12      NOR    failed       -1"), std::string::npos) << out;
    EXPECT_NE(out.find("checking the package: flash write: NOR flash write final failed.\n"),
              std::string::npos)
        << out;
    const std::string json = Path("all.json");
    EXPECT_EQ(
        Json(json, "[(l['layout'], l['kind'], l['result'], l['code']) for l in d['layouts']]"),
        "[(0, 'NAND', 'failed', -1), (1, 'NAND', 'failed', -1), (2, 'NAND', 'failed', -1), "
        "(3, 'NOR', 'failed', -1), (4, 'NOR', 'failed', -1), (5, 'NOR', 'skipped', 0), "
        "(6, 'NAND', 'failed', -1), (7, 'NAND', 'failed', -1), (8, 'NAND', 'failed', -1), "
        "(9, 'NAND', 'failed', -1), (10, 'NOR', 'skipped', 0), (11, 'eMMC', 'passed', 0), "
        "(12, 'NOR', 'failed', -1), (13, 'NOR', 'failed', -1), (14, 'NAND', 'failed', -1), "
        "(15, 'eMMC', 'passed', 0), (16, 'eMMC', 'passed', 0), (17, 'eMMC', 'passed', 0), "
        "(18, 'eMMC', 'passed', 0)]");
    // A NAND or NOR refusal wrote nothing; an eMMC recorder holds both images.
    EXPECT_EQ(Json(json, "len(d['layouts'][9]['report']['images'])"), "0");
    EXPECT_EQ(Json(json, "len(d['layouts'][12]['report']['images'])"), "0");
    EXPECT_EQ(Json(json, "[i['check'] for i in d['layouts'][16]['report']['images']]"),
              "['right', 'right']");
}

// Built for a NOR layout, the package carries its partitions' flash offsets
// and the rehearsal on that layout finds every image in its partition.
TEST_F(RehearseTest, NorPackageBuiltForItsLayoutLandsInItsPartitions) {
    std::string out;
    ASSERT_EQ(Pkgtool("build -o " + Arg("nor.bin") +
                          " --inner TQKDV300R003B04 --pub A1204 --compat QKD-K400-T8-B --kernel " +
                          Arg("uImage") + " --program " + Arg("program") + " --layout 3",
                      &out),
              0)
        << out;
    EXPECT_EQ(Pkgtool("rehearse " + Arg("nor.bin") + " --layout 3", &out), 0) << out;
    // Kernel at 0x16C0000 and program at 0x2380000 on the chip.
    EXPECT_NE(out.find("flashcp -g 4096 -l 300001 -o 23855104 "), std::string::npos) << out;
    EXPECT_NE(out.find("image: partition /dev/mtd5, 84480 bytes, right\n"), std::string::npos)
        << out;
}

}  // namespace
