// The default-language configuration on the simulated board: capability
// files written at test time, what loadtools received and what was printed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "custom/language.h"
#include "runtime/log.h"
#include "tests/custom/custom_board.h"
#include "tests/flash/device_board.h"
#include "tests/support/test_support.h"

namespace {

using customtest::kLog;
using customtest::LoggedBy;
using Lines = std::vector<std::string>;

constexpr char kDevCap[] = "/var/devcap/devcap.xml";
constexpr char kConfig[] = "/tmp/cfginfo.txt";
// What loadtools received is read from here, because kConfig itself is gone once the call returns.
constexpr char kLoaded[] = "/sim/loadtools/CfgInfo";
constexpr char kLoadExec[] = "exec loadtools /tmp/cfginfo.txt CfgInfo";

// A capability file with the two elements where a device keeps them; an
// empty text leaves the element out.
std::string DevCap(const std::string& customCfg, const std::string& curLanguage) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DevCap>\n <System>\n  "
           "<Model>NVR</Model>\n" +
           (customCfg.empty() ? "" : "  " + customCfg + "\n") + " </System>\n <Ui>\n" +
           (curLanguage.empty() ? "" : "  " + curLanguage + "\n") + " </Ui>\n</DevCap>\n";
}
std::string Support(const std::string& value) {
    return "<ACustomCfg Brand=\"x\" SupportLanguage=\"" + value + "\"/>";
}
std::string Current(const std::string& text) {
    return "<CurLanguage>" + text + "</CurLanguage>";
}
// The words are hexadecimal in this file, while DevCap takes them in decimal and the printed
// message shows them in decimal: 16 becomes "10". The tests compare the whole text, carriage
// returns included.
std::string Config(const std::string& code, const std::string& words) {
    return "@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:" + code + "\r\nSUPPORT_LANGUAGE:" + words +
           "\r\n$$\r\n";
}

class LanguageTest : public ::testing::Test {
  protected:
    // Also called again for each case. The capability file is not removed, so every case has to
    // write or delete it itself.
    void SetUp() override {
        ASSERT_EQ(testsupport::RunCommand("rm -rf /tmp/cfginfo.txt /sim/loadtools/*"), 0);
        flashtest::ClearFaults();
        ASSERT_EQ(OpenUpdateLog(kLog), 0);
    }
    void TearDown() override { CloseUpdateLog(); }
    static flashtest::Outcome Configure() {
        return flashtest::Observe(kLog, [] { return UPDATE_ConfigureDefaultLanguage(); });
    }
    static Lines Execs(const flashtest::Outcome& o) {
        return flashtest::EventsStartingWith(o.Events, "exec ");
    }
};

// Settings the device accepts: the file loadtools received, then removed.
TEST_F(LanguageTest, SupportedDefaultIsLoaded) {
    // Printed is the part of the message after "default:", without the final full stop; Want is
    // the complete file.
    struct Case {
        const char* Name;
        std::string Xml;
        std::string Printed;  // the settings as read
        std::string Want;
    };
    // Language n is supported when bit n % 32 of word n / 32 is set. So 34 needs bit 2 of word 1,
    // the value 4, and 41 needs bit 9, which 768 = 512 + 256 contains. 39 needs bit 7, the value
    // 128 or hexadecimal 80; it has no code in the table, so its number is written instead. The
    // current language keeps its low 8 bits: 256 becomes 0, and -255 wraps to 4294967041,
    // hexadecimal ffffff01, and becomes 1.
    const std::vector<Case> cases = {
        {"English of 2,0,0,0", DevCap(Support("2,0,0,0"), Current("1")), "1, support:2,0,0,0",
         Config("EN", "2,0,0,0")},
        {"34 is bit 2 of word 1", DevCap(Support("0,4,0,0"), Current("34")), "34, support:0,4,0,0",
         Config("ES_MX", "0,4,0,0")},
        {"a fifth number is ignored", DevCap(Support("1,2,3,4,5"), Current("0")),
         "0, support:1,2,3,4", Config("ZH", "1,2,3,4")},
        {"missing words are 0", DevCap(Support("2,8"), Current("1")), "1, support:2,8,0,0",
         Config("EN", "2,8,0,0")},
        {"empty pieces skipped", DevCap(Support(",,2,,16,"), Current("1")), "1, support:2,16,0,0",
         Config("EN", "2,10,0,0")},
        {"256 keeps its low 8 bits", DevCap(Support("1"), Current("256")), "0, support:1,0,0,0",
         Config("ZH", "1,0,0,0")},
        {"lower-case hex without leading zeros",
         DevCap(Support("4294967295,0,0,3735928559"), Current(" 1 ")),
         "1, support:4294967295,0,0,3735928559", Config("EN", "ffffffff,0,0,deadbeef")},
        // The device's 32-bit strtoul: a negative number wraps, a magnitude
        // beyond 32 bits saturates whatever its sign.
        {"negative numbers wrap", DevCap(Support("-255,-4294967295,+7"), Current("0")),
         "0, support:4294967041,1,7,0", Config("ZH", "ffffff01,1,7,0")},
        {"beyond 32 bits saturates", DevCap(Support("4294967296,-4294967296"), Current("0")),
         "0, support:4294967295,4294967295,0,0", Config("ZH", "ffffffff,ffffffff,0,0")},
        {"a negative current language wraps", DevCap(Support("2"), Current("-255")),
         "1, support:2,0,0,0", Config("EN", "2,0,0,0")},
        {"last row of the table", DevCap(Support("0,768"), Current("41")), "41, support:0,768,0,0",
         Config("LT", "0,300,0,0")},
        {"supported number without a row", DevCap(Support("0,128"), Current("39")),
         "39, support:0,128,0,0", Config("39", "0,80,0,0")},
        {"elements anywhere, first one taken",
         "<a><b><c><ACustomCfg SupportLanguage=\"32\"/></c></b><CurLanguage>5</CurLanguage>"
         "<ACustomCfg SupportLanguage=\"2\"/><CurLanguage>1</CurLanguage></a>",
         "5, support:32,0,0,0", Config("FR", "20,0,0,0")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // This removes the file stored by the case before, which could otherwise be taken for this
        // one's.
        SetUp();
        ASSERT_TRUE(testsupport::WriteFile(kDevCap, c.Xml));
        const flashtest::Outcome o = Configure();
        EXPECT_EQ(o.Result, 0);
        EXPECT_EQ(testsupport::ReadFile(kLoaded), c.Want);
        EXPECT_EQ(Execs(o), Lines{kLoadExec});
        // The same message goes to the console and the log; only the console text carries the line
        // feed, since LoggedBy splits the log into lines.
        EXPECT_EQ(o.Console, "Get xml language default:" + c.Printed + ".\n");
        EXPECT_EQ(LoggedBy(o.Log, "language"),
                  Lines{"Get xml language default:" + c.Printed + "."});
        EXPECT_FALSE(testsupport::FileExists(kConfig));
    }
}

// Settings that cannot be had: messages, -1, nothing written or run.
TEST_F(LanguageTest, RefusedSettingsWriteNothing) {
    // Printed holds whole lines here, expected alike in the log and on the console.
    struct Case {
        const char* Name;
        std::string Xml;  // empty: no capability file
        Lines Printed;
    };
    // A missing or empty current language counts as 255. The four words cover 0 to 127, and larger
    // numbers are refused instead of wrapping round: 255 - 128 is 127, whose bit 2147483648 sets
    // in word 3, yet 255 is not accepted, nor is 200 with every bit set. With neither a support
    // attribute nor a current language, a message of its own replaces the one about the set.
    const std::vector<Case> cases = {
        {"no capability file", "", {"/var/devcap/devcap.xml inexistence"}},
        {"not XML", "<DevCap><Ui></DevCap>", {"XmlNode is NULL."}},
        {"default outside the set",
         DevCap(Support("1,0,0,0"), Current("1")),
         {"Default language(1) is not in support language(1/0/0/0)."}},
        {"no current language",
         DevCap(Support("2,0,0,0"), ""),
         {"Current language node is NULL.",
          "Default language(255) is not in support language(2/0/0/0)."}},
        {"current language 255",
         DevCap(Support("0,0,0,2147483648"), Current("255")),
         {"Default language(255) is not in support language(0/0/0/2147483648)."}},
        {"current language without text",
         DevCap(Support("2"), Current("")),
         {"Default language(255) is not in support language(2/0/0/0)."}},
        {"neither element",
         DevCap("", ""),
         {"A custom node is NULL.", "Current language node is NULL.",
          "Default and support language are inexistence."}},
        {"no attribute and no current language",
         DevCap("<ACustomCfg/>", ""),
         {"Current language node is NULL.", "Default and support language are inexistence."}},
        {"number 128 and above never supported",
         DevCap(Support("4294967295,4294967295,4294967295,4294967295"), Current("200")),
         {"Default language(200) is not in support language(4294967295/4294967295/4294967295/"
          "4294967295)."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        SetUp();
        if (c.Xml.empty()) {
            // SetUp leaves the capability file of the previous case in place, so it has to go for
            // this case.
            unlink(kDevCap);
        } else {
            ASSERT_TRUE(testsupport::WriteFile(kDevCap, c.Xml));
        }
        const flashtest::Outcome o = Configure();
        EXPECT_EQ(o.Result, -1);
        EXPECT_EQ(LoggedBy(o.Log, "language"), c.Printed);
        std::string console;
        for (const std::string& line : c.Printed) {
            console += line + "\n";
        }
        // Mini-XML reports a broken file on standard error, not here.
        EXPECT_EQ(o.Console, console);
        // Refusal comes before the configuration file is used: no program is started, and neither
        // the file nor a stored copy exists.
        EXPECT_EQ(Execs(o), Lines{});
        EXPECT_FALSE(testsupport::FileExists(kConfig));
        EXPECT_FALSE(testsupport::FileExists(kLoaded));

        SupportMask mask{};
        // 7 and 9 are values that a reset to 0 would change, so the checks below catch clearing as
        // well as overwriting.
        mask.Words[0] = 7;
        uint8_t language = 9;
        // The second read prints its messages again. They are captured to keep them out of the
        // test's output and then dropped; fetching them also ends the capture, which must happen
        // before the next case starts another.
        testing::internal::CaptureStdout();
        EXPECT_EQ(UPDATE_ReadLanguageSettings(mask, language), -1);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(mask.Words[0], 7U) << "nothing handed out";
        EXPECT_EQ(language, 9);
    }
}

TEST_F(LanguageTest, ReadHandsOutTheSettings) {
    ASSERT_TRUE(testsupport::WriteFile(kDevCap, DevCap(Support("0,4,9,1"), Current("34"))));
    SupportMask mask{};
    uint8_t language = 0;
    EXPECT_EQ(UPDATE_ReadLanguageSettings(mask, language), 0);
    // The second word is 4, which is bit 2 and so number 34. The four words differ from each
    // other, so a mix-up in their order would show.
    EXPECT_EQ(mask.Words, (std::array<uint32_t, 4>{0, 4, 9, 1}));
    EXPECT_EQ(language, 34);
}

// After the file is written, a failure still removes it, and the removal's
// status is the result; a file that cannot be created ends with 0.
TEST_F(LanguageTest, FailuresAfterReadingLeaveNoFileBehind) {
    ASSERT_TRUE(testsupport::WriteFile(kDevCap, DevCap(Support("2"), Current("1"))));
    const std::string got = "Get xml language default:1, support:2,0,0,0.";

    // The fault covers one run only, so the calls further down load normally without clearing it.
    flashtest::AddFault("loadtools fail 1");
    flashtest::Outcome o = Configure();
    // The result is 0 although loadtools failed, because removing the file succeeded; the failure
    // is visible in the log alone, with the program's status 1 at its end.
    EXPECT_EQ(o.Result, 0);
    EXPECT_EQ(Execs(o), Lines{kLoadExec});
    EXPECT_EQ(LoggedBy(o.Log, "language"), (Lines{got, "Failed to load /tmp/cfginfo.txt, 1."}));
    EXPECT_FALSE(testsupport::FileExists(kConfig));
    EXPECT_FALSE(testsupport::FileExists(kLoaded));

    // A link or a directory someone put at the path is replaced, never
    // written through: the configuration is loaded from a file made here.
    ASSERT_TRUE(testsupport::WriteFile("/tmp/victim", "device file\n"));
    // SetUp is not run between these rounds. Each relies on the call before it having removed
    // kConfig, since neither symlink nor mkdir succeeds on a path that exists.
    for (const bool link : {true, false}) {
        SCOPED_TRACE(link ? "link" : "directory");
        ASSERT_EQ(link ? symlink("/tmp/victim", kConfig) : mkdir(kConfig, 0777), 0);
        o = Configure();
        EXPECT_EQ(o.Result, 0);
        EXPECT_EQ(Execs(o), Lines{kLoadExec});
        EXPECT_EQ(LoggedBy(o.Log, "language"), Lines{got});
        EXPECT_FALSE(testsupport::FileExists(kConfig));
        // Had the configuration been written through the link, its text would now stand in this
        // file.
        EXPECT_EQ(testsupport::ReadFile("/tmp/victim"), "device file\n");
    }
}

}  // namespace
