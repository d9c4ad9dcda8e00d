// pkgtool rehearse run as a release engineer runs it: a package built by
// pkgtool, the complete update on a sandboxed recorder, the report read back
// (its JSON parsed independently).
#include <gtest/gtest.h>

#include <string>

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
             "signature checked, matches; decryption encrypted package, decrypted in place\n",
             "image: partition /dev/mtd4, 300001 bytes, right\n",
             "image: partition /dev/mtd5, 84480 bytes, right\n",
             "  command: /usr/sbin/nandwrite -o /dev/mtd5 -g ",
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

}  // namespace
