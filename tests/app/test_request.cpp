/*
 * Checks how a command line becomes an UpdateRequest plus a list of unrecognised words, and how
 * that request is then checked, logged and turned into package paths and relaunch words. Most
 * cases feed words through Parse, which hands back copies of everything the parser produced; the
 * later stages take the request from there or from one filled by hand. The layout is selected once
 * before the tests, because the image type mask and the usage text depend on the board. Expected
 * values are those of board 9, whose mask is 0xDF. Messages are captured from stdout, and the log
 * is read back from a temporary directory after it is closed.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "app/request.h"
#include "flash/layout.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "tests/support/test_support.h"

namespace {

// Holds copies, so a result stays valid after the argv and the WordList inside Parse are gone.
struct Parsed {
    int rc = 0;
    UpdateRequest req{};
    std::string unknown;  // the collected words, each followed by one space
    // Keeps the word boundaries that the joined text loses: "a b" as one word and "a", "b" as two
    // look the same in unknown.
    std::vector<std::string> words;
    uint16_t overflow = 0;
};

// The space after each word matches how the list counts its room, so the length of this text can
// be compared with the limit of 511. An empty word still adds its space.
std::string Joined(const WordList& list) {
    std::string text;
    for (std::string_view w : ListWords(list)) {
        text += std::string(w) + " ";
    }
    return text;
}

// Takes the words by value, so the parser gets writable storage and the caller's strings stay as
// they were.
Parsed Parse(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& w : words) {
        // These pointers lead into the strings, so words must not change until ParseRequest has
        // returned.
        argv.push_back(w.data());
    }
    // Closes argv with a null pointer as main receives it; argc leaves it out.
    argv.push_back(nullptr);
    Parsed p;
    WordList unknown{};
    unknown.Text.fill('x');  // the parser must start the list afresh
    unknown.Count = 3;
    p.rc = ParseRequest(static_cast<int>(words.size()), argv.data(), p.req, unknown);
    p.unknown = Joined(unknown);
    for (std::string_view w : ListWords(unknown)) {
        p.words.emplace_back(w);
    }
    p.overflow = unknown.Overflow;
    return p;
}

// Appends filler words "0" and "1" in turn to reach a wanted argument count. The parser accepts
// both without collecting them as unrecognised, so a result of -1 comes from the count alone.
std::vector<std::string> Words(std::initializer_list<const char*> first, size_t filler) {
    std::vector<std::string> v(first.begin(), first.end());
    for (size_t i = 0; i < filler; ++i) {
        v.push_back(i % 2 == 0 ? "0" : "1");
    }
    return v;
}

class RequestTest : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite. Parsing masks image types by the selected
    // board, so the layout has to be in place by then.
    static void SetUpTestSuite() { ASSERT_EQ(UPDATE_SelectLayout(), 0); }
};

// Describes the request after a command line that was refused as a whole: a caller finds these
// values and nothing of the words that were given.
void ExpectDefaults(const UpdateRequest& r) {
    EXPECT_EQ(r.UpdateType, 0);
    EXPECT_EQ(r.InfoCmd, kInfoUsage);
    EXPECT_EQ(r.TransType, kTransTftp);
    EXPECT_EQ(r.RebootFlag, 1);
    // The combined value is 0 only if each of the four flags is 0.
    EXPECT_EQ(r.ForceFlag | r.DebugFlag | r.PathFlag | r.CheckFlag, 0);
    EXPECT_EQ(FieldText(r.Remote), "");
    EXPECT_EQ(FieldText(r.User), "admin");
    EXPECT_EQ(FieldText(r.Password), "zobel");
    EXPECT_EQ(FieldText(r.Path), "");
    EXPECT_EQ(FieldText(r.CloudUrl), "");
}

TEST_F(RequestTest, CountRulesDependOnTheFirstArgument) {
    struct Case {
        std::vector<std::string> words;
        int rc;
    };
    // The total includes the program name. With -tftp, 4 and 10 arguments pass while 3 and 11
    // fail; with -ftp, 14 pass and 15 fail. The last case has -tftp in second place, where its
    // count rule no longer applies.
    const std::vector<Case> cases = {
        {{"update", "-tftp", "192.168.1.10", "all"}, 0},
        {{"update", "-tftp", "192.168.1.10"}, -1},
        {Words({"update", "-tftp", "1.2.3.4", "all"}, 6), 0},  // 10 arguments
        {Words({"update", "-tftp", "1.2.3.4", "all"}, 7), -1},
        {Words({"update", "-ftp", "1.2.3.4", "all"}, 10), 0},  // 14 arguments
        {Words({"update", "-ftp", "1.2.3.4", "all"}, 11), -1},
        {{"update", "-ftp", "1.2.3.4"}, -1},
        {{"update", "-mycloud", "http://x/"}, -1},
        {{"update", "-mycloud", "http://x/", "all"}, 0},
        {Words({"update", "-mycloud", "http://x/", "all"}, 7), -1},
        {{"update", "-local"}, -1},
        {{"update", "-fix"}, -1},
        {{"update", "-web"}, -1},
        // Rules apply to the first argument only.
        {{"update", "all", "-tftp", "1.2.3.4"}, 0},
    };
    for (const Case& c : cases) {
        const Parsed p = Parse(c.words);
        EXPECT_EQ(p.rc, c.rc) << c.words.size() << " words after " << c.words[1];
        // A count failure leaves no trace of the words. The list must be empty too, although Parse
        // filled it with junk beforehand.
        if (c.rc != 0) {
            ExpectDefaults(p.req);
            EXPECT_EQ(p.unknown, "");
        }
    }
}

// The first command line uses the short spellings, the second the long ones, and both have to
// reach the same fields.
TEST_F(RequestTest, EveryWordSetsItsField) {
    Parsed p = Parse({"update", "-ftp", "10.0.0.2", "all", "-u", "bob", "-p", "pw", "-f", "-c",
                      "-d", "-w", "-P", "/srv/fw"});  // 14 arguments, the most -ftp allows
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(p.req.TransType, kTransFtp);
    EXPECT_EQ(FieldText(p.req.Remote), "10.0.0.2");
    // Traced: all is 0xA3, and 0xA3 & 0xDF gives 0x83; the first-stage bit 0x40 makes it 0xC3.
    EXPECT_EQ(p.req.UpdateType, 0xC3);  // all masked by 0xDF, plus the first-stage bit
    EXPECT_EQ(FieldText(p.req.User), "bob");
    EXPECT_EQ(FieldText(p.req.Password), "pw");
    EXPECT_EQ(p.req.ForceFlag, 1);
    EXPECT_EQ(p.req.CheckFlag, 1);
    EXPECT_EQ(p.req.DebugFlag, 1);
    EXPECT_EQ(p.req.RebootFlag, 0);
    EXPECT_EQ(p.req.PathFlag, 1);
    EXPECT_EQ(FieldText(p.req.Path), "/srv/fw");
    EXPECT_EQ(p.unknown, "");

    // First word without a count rule, so any number of words may follow.
    p = Parse({"update", "uImage", "-mycloud", "https://h/fw", "-username", "u", "-password", "q",
               "-force", "-check", "-debug", "-path", "/d", "-reboot"});
    ASSERT_EQ(p.rc, 0);
    // The word -mycloud selects kTransWeb, while -web is not a recognised word at all.
    EXPECT_EQ(p.req.TransType, kTransWeb);
    EXPECT_EQ(FieldText(p.req.CloudUrl), "https://h/fw");
    EXPECT_EQ(p.req.UpdateType, kTypeUImage | kTypeFirstStage);
    EXPECT_EQ(FieldText(p.req.User), "u");
    EXPECT_EQ(FieldText(p.req.Password), "q");
    // Four flags of 1 add up to 4. -reboot merely restates the default, the others change theirs.
    EXPECT_EQ(p.req.ForceFlag + p.req.CheckFlag + p.req.DebugFlag + p.req.RebootFlag, 4);
    EXPECT_EQ(FieldText(p.req.Path), "/d");
}

TEST_F(RequestTest, ImageWordsAreMaskedByTheBoard) {
    struct Case {
        std::vector<std::string> words;
        uint16_t type;
    };
    // Each image word adds its bit if the mask 0xDF lets it through, and 0x40 marks the first
    // stage. So config gives 0x08 + 0x40 = 0x48, whereas activex is 0x20, which the mask removes,
    // leaving 0x40. -loop clears the stage bit, so uImage and program give 0x01 + 0x02 = 0x03.
    const std::vector<Case> cases = {
        {{"update", "all"}, 0xC3},
        {{"update", "uImage"}, 0x41},
        {{"update", "program"}, 0x42},
        {{"update", "program.img"}, 0x42},
        {{"update", "u-boot"}, 0x44},
        {{"update", "u-boot.bin"}, 0x44},
        {{"update", "uboot"}, 0x44},
        {{"update", "config"}, 0x48},
        {{"update", "config.img"}, 0x48},
        // Types board 9 does not take add nothing.
        {{"update", "activex"}, 0x40},
        {{"update", "activex.img"}, 0x40},
        {{"update", "slaveuboot", "slavekernel", "slaveprogram"}, 0x40},
        {{"update", "tvconfig", "tvconfig.img"}, 0x40},
        {{"update", "uImage", "program", "-loop"}, 0x03},
    };
    for (const Case& c : cases) {
        const Parsed p = Parse(c.words);
        EXPECT_EQ(p.rc, 0) << c.words[1];
        EXPECT_EQ(p.req.UpdateType, c.type) << c.words[1];
    }
}

// Words take effect from left to right. An information word clears the whole update type,
// including the stage bit, and an image word after it adds its own bits again.
TEST_F(RequestTest, InformationWordsAndLaterWins) {
    Parsed p = Parse({"update", "all", "-v"});
    EXPECT_EQ(p.req.UpdateType, 0);
    EXPECT_EQ(p.req.InfoCmd, kInfoVersion);
    // -v has already cleared 0x40 when all is read, so only 0xA3 & 0xDF = 0x83 is left.
    p = Parse({"update", "-v", "all"});
    EXPECT_EQ(p.req.UpdateType, 0x83);  // stage bit stays clear
    p = Parse({"update", "all", "-ver", "-i"});
    EXPECT_EQ(p.req.UpdateType, 0);
    EXPECT_EQ(p.req.InfoCmd, kInfoInnerVersion);
    // Of several information words the last one decides.
    p = Parse({"update", "-innerversion", "-version", "-help"});
    EXPECT_EQ(p.req.InfoCmd, kInfoUsage);
    p = Parse({"update", "-h"});
    EXPECT_EQ(p.rc, 0);
    EXPECT_EQ(p.req.UpdateType, 0);
    // Without an image word the type holds just the stage bit, and -loop takes that away.
    p = Parse({"update", "-loop"});
    EXPECT_EQ(p.req.UpdateType, 0);
    EXPECT_EQ(p.req.InfoCmd, kInfoUsage);

    // -local sets RebootFlag, so -wait only counts after it.
    p = Parse({"update", "-local", "/mnt", "all", "-w"});
    EXPECT_EQ(p.req.TransType, kTransLocal);
    EXPECT_EQ(p.req.PathFlag, 1);
    EXPECT_EQ(FieldText(p.req.Path), "/mnt");
    EXPECT_EQ(p.req.RebootFlag, 0);
    p = Parse({"update", "-w", "-local", "/mnt", "all"});
    EXPECT_EQ(p.req.RebootFlag, 1);
    // A second transport replaces both the type and the address of the first, and a repeated value
    // word overwrites the earlier value.
    p = Parse({"update", "-tftp", "1.1.1.1", "all", "-ftp", "2.2.2.2", "-p", "a", "-p", "b"});
    EXPECT_EQ(p.req.TransType, kTransFtp);
    EXPECT_EQ(FieldText(p.req.Remote), "2.2.2.2");
    EXPECT_EQ(FieldText(p.req.Password), "b");
    // -path keeps the transport.
    p = Parse({"update", "-tftp", "1.1.1.1", "all", "-path", "/x"});
    EXPECT_EQ(p.req.TransType, kTransTftp);
}

TEST_F(RequestTest, UnrecognisedWordsAreCollected) {
    Parsed p = Parse({"update", "-tftp", "1.2.3.4", "all", "-newoption", "zz"});
    // An unrecognised word makes the result -1 but does not stop the parser. The non-empty list
    // tells this -1 from that of a broken command line, where the list stays empty and the request
    // keeps its defaults.
    EXPECT_EQ(p.rc, -1);
    EXPECT_EQ(p.unknown, "-newoption zz ");
    EXPECT_EQ(FieldText(p.req.Remote), "1.2.3.4");  // parsing went on
    // Three words after the program name satisfy the count rule for -web, so parsing goes ahead
    // and collects both it and the address after it.
    p = Parse({"update", "-web", "http://h/", "all"});
    EXPECT_EQ(p.rc, -1);
    EXPECT_EQ(p.unknown, "-web http://h/ ");
    p = Parse({"update", "-fix", "x"});
    EXPECT_EQ(p.unknown, "-fix x ");
    p = Parse({"update", "foo", "all", "-All"});  // case matters
    EXPECT_EQ(p.unknown, "foo -All ");
    // A word with blanks stays that one word.
    p = Parse({"update", "-tftp", "1.2.3.4", "all", "-opt", "a b  c", ""});
    // Compared word by word, since the joined text could not show which blanks belong to a word.
    // The empty word counts as one of its own.
    EXPECT_EQ(p.words, (std::vector<std::string>{"-opt", "a b  c", ""}));
    EXPECT_EQ(p.overflow, 0);
}

// The words all and -w before the incomplete one would set a type and clear RebootFlag, yet the
// request must come back with its defaults. A missing value therefore undoes the whole line, not
// just its own word.
TEST_F(RequestTest, ValueWordLastIsABrokenCommandLine) {
    for (const char* w : {"-tftp", "-ftp", "-local", "-mycloud", "-path", "-P", "-u", "-username",
                          "-p", "-password"}) {
        const Parsed p = Parse({"update", "all", "-w", w});
        EXPECT_EQ(p.rc, -1) << w;
        ExpectDefaults(p.req);
        EXPECT_EQ(p.unknown, "") << w;
    }
}

// A value too long for its field is cut: 31 characters for user, password and remote, 511 for the
// path, 255 for the URL. An unrecognised word is never cut; it is kept whole or left out, and
// leaving it out marks the list.
TEST_F(RequestTest, LongValuesAreCutAndLongWordsDoNotOverflow) {
    const std::string forty(40, 'u');
    const std::string long_path(600, 'd');
    const std::string long_url(300, 'h');
    Parsed p = Parse(
        {"update", "-ftp", std::string(50, '1'), "all", "-u", forty, "-p", forty, "-P", long_path});
    EXPECT_EQ(FieldText(p.req.User), forty.substr(0, 31));
    EXPECT_EQ(FieldText(p.req.Password), forty.substr(0, 31));
    EXPECT_EQ(FieldText(p.req.Remote), std::string(31, '1'));
    EXPECT_EQ(FieldText(p.req.Path), long_path.substr(0, 511));
    p = Parse({"update", "-mycloud", long_url, "all"});
    EXPECT_EQ(FieldText(p.req.CloudUrl), long_url.substr(0, 255));

    // Unrecognised words fill at most the 511 characters of words and
    // spaces; a word beyond marks the list, which the hand-over refuses.
    std::vector<std::string> words{"update", "all"};
    // Ten words take 12 characters with their space and fifty take 13, together 770, so the list
    // is full before the word of 600 characters comes.
    for (int i = 0; i < 60; ++i) {
        words.push_back("-word" + std::to_string(i) + std::string(5, 'x'));
    }
    words.push_back(std::string(600, 'w'));
    p = Parse(words);
    EXPECT_EQ(p.rc, -1);
    EXPECT_EQ(p.overflow, 1);
    EXPECT_LE(p.unknown.size(), 511u);
    EXPECT_EQ(p.words.front(), "-word0xxxxx");
    // Two w in a row occur only in the last word, so finding them would mean that a part of it was
    // stored.
    EXPECT_EQ(p.unknown.find("ww"), std::string::npos);

    // Exactly 511 characters fit; one more does not.
    WordList list{};
    // Traced: 508 + 1 for the space is 509, and "b" with its space brings it to 511. Even an empty
    // word needs one more for its space, so it is refused and Count stays at 2.
    EXPECT_EQ(AppendWord(list, std::string(508, 'a')), 0);
    EXPECT_EQ(AppendWord(list, "b"), 0);
    EXPECT_EQ(Joined(list).size(), 511u);
    EXPECT_EQ(list.Overflow, 0);
    EXPECT_EQ(AppendWord(list, ""), -1);
    EXPECT_EQ(list.Overflow, 1);
    EXPECT_EQ(list.Count, 2);
}

// The slave lines are absent because they depend on type bits that board 9 does not take.
// CheckRemote prints the same text when no address was given.
constexpr char kUsageBoard9[] =
    "Update v2.01\n"
    "update software of device.\n\n"
    "Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n\n"
    "Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n\n"
    "PROTOCOL:\n"
    "        -tftp           load remote file with tftp protocol\n"
    "        -ftp            load remote file with  ftp protocol\n"
    "        -local          load file from local path\n"
    "        -mycloud        load file from cloud\n"
    "FILE:\n"
    "        all             update uImage, program and webctrl of device\n"
    "        uImage          update uImage  of device\n"
    "        program         update program of device\n"
    "        config          update config of device\n"
    "        u-boot          update u-boot  of device\n"
    "        activex         update activex and logo of device\n"
    "OPTION:\n"
    "        -username ftp username to be used\n"
    "        -password ftp password to be used\n"
    "        -reboot   reboot  device after update\n"
    "        -wait     not reboot device after update\n"
    "        -force    force update and ignore version\n"
    "        -path     path of files in tftp or ftp server\n"
    "        -help     print help\n";

TEST_F(RequestTest, UsageTextByteForByte) {
    testing::internal::CaptureStdout();
    PrintUsage();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kUsageBoard9);

    // 0x7FF contains the bits 0x100, 0x200 and 0x400, so all three slave lines appear, in this
    // order between activex and OPTION.
    const std::string slaves = UsageText(0x7FF);
    const std::string lines =
        "        activex         update activex and logo of device\n"
        "        slaveuboot      update slave uboot of device\n"
        "        slavekernel     update slave kernel of device\n"
        "        slaveprogram    update slave program of device\n"
        "OPTION:\n";
    EXPECT_NE(slaves.find(lines), std::string::npos);
    // Each slave line hangs on its own bit: 0x200 alone brings slavekernel, with OPTION directly
    // after it.
    const std::string only_kernel = UsageText(0x200);
    EXPECT_EQ(only_kernel.find("slaveuboot"), std::string::npos);
    EXPECT_NE(only_kernel.find("        slavekernel     update slave kernel of device\nOPTION:"),
              std::string::npos);
}

TEST_F(RequestTest, CheckIpAddressAndItsMessages) {
    struct Case {
        const char* text;
        int rc;
        const char* shown;
    };
    // The letter tells where the check failed. (j) belongs to a group that a dot closes while it
    // is empty or has four digits; (i) belongs to the end of the text, with too few or too many
    // groups or a bad last one. A character that is neither digit nor dot fails without a message.
    const Case cases[] = {
        {"1.2.3.4", 0, ""},
        {"192.168.100.255", 0, ""},
        {"999.1.1.1", 0, ""},  // group values are not compared with 255
        {"1.2.3", -1, "ip address  error(i)\n"},
        {"1.2.3.4444", -1, "ip address  error(i)\n"},
        {"1.2.3.4.", -1, "ip address  error(i)\n"},
        {"", -1, "ip address  error(i)\n"},
        {"1..2.3", -1, "ip address  error(j)\n"},
        {".1.2.3", -1, "ip address  error(j)\n"},
        {"1234.1.2.3", -1, "ip address  error(j)\n"},
        {"1.2.3.a", -1, ""},
        {"1.2.3.4 ", -1, ""},
    };
    for (const Case& c : cases) {
        // Captured anew for each case, so a message cannot be credited to the wrong text.
        testing::internal::CaptureStdout();
        EXPECT_EQ(CheckIpAddress(c.text), c.rc) << c.text;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.shown) << c.text;
    }
    EXPECT_EQ(CheckIpAddress(nullptr), -1);
}

// Transports that need no remote address pass with an empty one. TransType is changed by hand
// while the rest of the request stays that of the -local command line.
TEST_F(RequestTest, CheckRemote) {
    UpdateRequest r = Parse({"update", "-local", "/mnt", "all"}).req;
    EXPECT_EQ(CheckRemote(r), 0);
    r.TransType = kTransNone;
    EXPECT_EQ(CheckRemote(r), 0);
    r.TransType = kTransWeb;
    EXPECT_EQ(CheckRemote(r), 0);

    // TFTP is the default transport, so a command line without any protocol word ends here, with
    // the usage text instead of an address message.
    r = Parse({"update", "all"}).req;  // TFTP without an address
    testing::internal::CaptureStdout();
    EXPECT_EQ(CheckRemote(r), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kUsageBoard9);

    // For an address that is present but malformed, the message of CheckIpAddress comes first and
    // the line quoting the address follows.
    r = Parse({"update", "-ftp", "1.2.3", "all"}).req;
    testing::internal::CaptureStdout();
    EXPECT_EQ(CheckRemote(r), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ip address  error(i)\ninvalid remote address: 1.2.3\n");

    r = Parse({"update", "-tftp", "10.1.1.1", "all"}).req;
    r.TransType = kTransTftpAlt;
    EXPECT_EQ(CheckRemote(r), 0);
}

TEST_F(RequestTest, LogStartMasksThePassword) {
    const std::string dir = testsupport::MakeHostTempDir("logstart");
    ASSERT_FALSE(dir.empty());
    const std::string log = dir + "/update.log";
    ASSERT_EQ(OpenUpdateLog(log.c_str()), 0);

    // Here -p is first the value of -u and later a password word. Masking must follow the parser's
    // pairing: if every -p hid its successor, -password would be masked and the password after it
    // shown.
    std::vector<std::string> words{"update", "-ftp",      "1.2.3.4", "all", "-u",
                                   "-p",     "-password", "s3cr3t",  "-p",  "hunter2"};
    const Parsed p = Parse(words);
    ASSERT_EQ(p.rc, 0);
    ASSERT_EQ(FieldText(p.req.User), "-p");
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    testing::internal::CaptureStdout();
    LogStart(static_cast<int>(words.size()), argv.data(), p.req);
    const std::string shown = testing::internal::GetCapturedStdout();
    // The log is closed before it is read back.
    CloseUpdateLog();

    EXPECT_EQ(shown,
              "Start update process: update -ftp 1.2.3.4 all -u -p -password ****** -p ****** \n");
    const std::string text = testsupport::ReadFile(log);
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    // Log lines carry a prefix ending in "]", so the text is searched for instead of compared
    // whole.
    EXPECT_NE(text.find("]Start update process: update -ftp 1.2.3.4 all -u -p -password ****** "
                        "-p ****** \n"),
              std::string::npos);
    // 195 is 0xC3, the type that all gives on this board. This line is built from the request, so
    // the password has to be masked here a second time.
    EXPECT_NE(text.find("]TransType:1, UpdateType:195, ForceFlag:0, remote:1.2.3.4, user:-p, "
                        "password:******\n"),
              std::string::npos);
}

TEST_F(RequestTest, LogStartCutsALongCommandLine) {
    // The words before -p already take 620 characters with their spaces, so the cut at 511 falls
    // inside the second long word and the password is never reached.
    std::vector<std::string> words{
        "update", "-local", std::string(300, 'a'), "all", std::string(300, 'b'), "-p", "topsecret"};
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    testing::internal::CaptureStdout();
    // The request comes from another, short command line, as only the text built from argv matters
    // here.
    LogStart(static_cast<int>(words.size()), argv.data(), Parse({"update", "all"}).req);
    const std::string shown = testing::internal::GetCapturedStdout();
    const std::string prefix = "Start update process: ";
    ASSERT_EQ(shown.substr(0, prefix.size()), prefix);
    EXPECT_EQ(shown.size(), prefix.size() + 511 + 1);  // the text's 511 characters, line end
    EXPECT_EQ(shown.find("topsecret"), std::string::npos);
}

TEST_F(RequestTest, BuildPackagePaths) {
    struct Case {
        uint16_t trans;
        uint16_t path_flag;
        const char* remote;
        const char* local;
    };
    // With a path, TFTP and FTP fetch from that directory and store under /tmp, while the other
    // transports use the given directory for both names. Without a path the local file is always
    // under /tmp; the remote name is then the bare file name, except for kTransWeb, which gets the
    // /tmp path for both.
    const Case cases[] = {
        {kTransTftp, 1, "/srv/Program.bin", "/tmp/Program.bin"},
        {kTransFtp, 1, "/srv/Program.bin", "/tmp/Program.bin"},
        {kTransTftpAlt, 1, "/srv/Program.bin", "/tmp/Program.bin"},
        {kTransNone, 1, "/srv/Program.bin", "/srv/Program.bin"},
        {kTransLocal, 1, "/srv/Program.bin", "/srv/Program.bin"},
        {kTransWeb, 1, "/srv/Program.bin", "/srv/Program.bin"},
        {kTransTftp, 0, "Program.bin", "/tmp/Program.bin"},
        {kTransLocal, 0, "Program.bin", "/tmp/Program.bin"},
        {kTransWeb, 0, "/tmp/Program.bin", "/tmp/Program.bin"},
    };
    for (const Case& c : cases) {
        UpdateRequest r{};
        r.TransType = c.trans;
        r.PathFlag = c.path_flag;
        // The path is filled in even where PathFlag is 0, which shows that the flag decides and
        // not the content of the field.
        CopyField(r.Path, "/srv");
        std::array<char, kRequestTextSize> remote{};
        std::array<char, kRequestTextSize> local{};
        EXPECT_EQ(BuildPackagePaths(r, remote, local), 0);
        EXPECT_STREQ(remote.data(), c.remote) << c.trans << "/" << c.path_flag;
        EXPECT_STREQ(local.data(), c.local) << c.trans << "/" << c.path_flag;
    }
    // A directory that leaves no room for the file name is refused, not cut,
    // and the log says what was refused.
    const std::string dir = testsupport::MakeHostTempDir("packagepaths");
    ASSERT_FALSE(dir.empty());
    const std::string log = dir + "/update.log";
    ASSERT_EQ(OpenUpdateLog(log.c_str()), 0);
    UpdateRequest r{};
    r.TransType = kTransLocal;
    r.PathFlag = 1;
    // 511 characters is the longest path the field keeps; "/Program.bin" would add another 12.
    CopyField(r.Path, std::string(511, 'p'));
    std::array<char, kRequestTextSize> remote{};
    std::array<char, kRequestTextSize> local{};
    EXPECT_EQ(BuildPackagePaths(r, remote, local), -1);
    CloseUpdateLog();
    // Both results are left empty, so no half-built path can be used after the refusal.
    EXPECT_STREQ(remote.data(), "");
    EXPECT_STREQ(local.data(), "");
    EXPECT_NE(testsupport::ReadFile(log).find("package path " + std::string(511, 'p') +
                                              "/Program.bin refused: too long\n"),
              std::string::npos);
}

// Starts from an empty buffer, so the result is exactly what one call appends.
std::string TypeWord(unsigned value, int quiet) {
    std::array<char, kRequestTextSize> t{};
    AppendTypeWord(value, quiet, t);
    return t.data();
}

TEST_F(RequestTest, WordsBuilders) {
    struct Case {
        unsigned value;
        const char* word;
    };
    // The value has to match as a whole. all is 0xA3, the type before the board's mask is applied,
    // and quiet makes no difference when there is a match.
    const Case singles[] = {
        {0x1, "uImage "},        {0x2, "program "},        {0x4, "uboot "},
        {0x8, "config "},        {0x20, "activex "},       {0x100, "slaveuboot "},
        {0x200, "slavekernel "}, {0x400, "slaveprogram "}, {0xA3, "all "}};
    for (const Case& c : singles) {
        EXPECT_EQ(TypeWord(c.value, 1), c.word);
        EXPECT_EQ(TypeWord(c.value, 0), c.word);
    }
    // Without a match, quiet decides: nothing is added when it is 1, and "all " when it is 0. This
    // also covers combinations such as 0x3 and the masked 0x83, which has no word of its own here.
    for (unsigned other : {0x0u, 0x83u, 0x3u, 0x10u, 0x800u}) {
        EXPECT_EQ(TypeWord(other, 1), "") << other;
        EXPECT_EQ(TypeWord(other, 0), "all ") << other;
    }

    std::array<char, kRequestTextSize> t{};
    CopyField(t, "x");
    // The words are appended with a space in front. Force adds -f or nothing, whereas the second
    // flag always adds a word, -r for 1 and -w for 0.
    AppendForceWait(1, 1, t);
    EXPECT_STREQ(t.data(), "x -f -r");
    CopyField(t, "");
    AppendForceWait(0, 0, t);
    EXPECT_STREQ(t.data(), " -w");

    // The relaunch list holds image types first, then flags, then the unrecognised words
    // unchanged. Transport and address are left out, and the stage bit in 0x41 produces no word.
    UpdateRequest r = Parse({"update", "-tftp", "1.2.3.4", "uImage", "-f", "-w"}).req;
    WordList unknown{};
    AppendWord(unknown, "-new option");
    WordList words{};
    EXPECT_EQ(BuildRelaunchWords(r, unknown, words), 0);
    EXPECT_EQ(ListWords(words),
              (std::vector<std::string_view>{"uImage", "-f", "-w", "-new option"}));
    // "all" as this board masks it (0x83), and a set of types, each by its word.
    r = Parse({"update", "-tftp", "1.2.3.4", "all"}).req;
    words = WordList{};
    EXPECT_EQ(BuildRelaunchWords(r, WordList{}, words), 0);
    EXPECT_EQ(ListWords(words), (std::vector<std::string_view>{"all"}));
    // The order follows the type bits, not the command line, and u-boot comes back under the
    // spelling uboot.
    r = Parse({"update", "-tftp", "1.2.3.4", "config", "uImage", "u-boot"}).req;
    words = WordList{};
    EXPECT_EQ(BuildRelaunchWords(r, WordList{}, words), 0);
    EXPECT_EQ(ListWords(words), (std::vector<std::string_view>{"uImage", "uboot", "config"}));
    // 0x83 | 0x08 is 0x8B: the bits of all are covered by one word, and config is named
    // separately. The default reboot adds no word.
    r = Parse({"update", "-tftp", "1.2.3.4", "all", "config"}).req;
    words = WordList{};
    EXPECT_EQ(BuildRelaunchWords(r, WordList{}, words), 0);
    EXPECT_EQ(ListWords(words), (std::vector<std::string_view>{"all", "config"}));
    // -loop clears the stage bit and no image is named, so the type is 0 and the list stays empty.
    r = Parse({"update", "-loop", "-tftp", "1.2.3.4"}).req;
    words = WordList{};
    EXPECT_EQ(BuildRelaunchWords(r, WordList{}, words), 0);
    EXPECT_EQ(words.Count, 0);
    // An unrecognised list that overflowed makes the whole list refused.
    unknown.Overflow = 1;
    words = WordList{};
    EXPECT_EQ(BuildRelaunchWords(r, unknown, words), -1);
    // The mark is passed on to the new list, and LaunchPackagedTool refuses a list that carries
    // it.
    EXPECT_EQ(words.Overflow, 1);

    // A word that does not fit whole is left out.
    std::array<char, 8> small{};
    CopyField(small, "abc");
    // "slaveprogram " needs 13 characters and the buffer has 8 with 3 in use, so its text stays as
    // it was.
    AppendTypeWord(0x400, 0, small);
    EXPECT_STREQ(small.data(), "abc");
}

}  // namespace
