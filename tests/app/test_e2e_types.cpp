// Two-stage updates of single image types: each writes its own partition
// only and leaves no update record; u-boot asks the operator first.
#include <gtest/gtest.h>

#include <string>

#include "bootenv/update_nvram.h"
#include "runtime/device.h"
#include "tests/app/e2e.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::CountLines;
using testsupport::FileExists;
using testsupport::ReadFile;

// Runs the update tool for one image type at a time and checks both the partition that must change
// and those that must not. One package is built per suite and kept outside the USB directory;
// before each test the device is prepared, the flash erased and the package copied to the stick,
// so a partition found written was written by that run. Tests judge a run by its exit status, its
// printed output, the recorded events and the flash contents.
class SingleType : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        e2e::MakeKeys();
        images_ = new e2e::Images(e2e::MakeImages(400000, 120, 21));
        e2e::PackageRecipe recipe;
        // The config and u-boot tests need these images in the package, so both are switched on
        // here.
        recipe.Uboot = true;
        recipe.Config = true;
        package_ = new std::string("/root/Program.bin");
        ASSERT_EQ(e2e::BuildPackage(*images_, recipe, *package_), 0);
    }
    static void TearDownTestSuite() {
        delete images_;
        delete package_;
    }
    void SetUp() override {
        e2e::PrepareDevice();
        e2e::EraseFlash();
        ASSERT_EQ(testsupport::RunCommand("cp " + *package_ + " /mnt/usb/Program.bin"), 0);
    }

    // Owned by the suite: allocated in SetUpTestSuite, freed in TearDownTestSuite, and only read
    // by the tests between.
    static e2e::Images* images_;
    static std::string* package_;
};
e2e::Images* SingleType::images_ = nullptr;
std::string* SingleType::package_ = nullptr;

TEST_F(SingleType, KernelOrProgramAlone) {
    struct Case {
        const char* word;
        const char* report;
        bool kernel;
        bool program;
    };
    const Case cases[] = {
        {"uImage", "update uImage success!", true, false},
        {"program", "update program success!", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        // The framework has already run SetUp once before the body; calling it again gives each
        // case erased flash. Otherwise the kernel written by the uImage case could still be there
        // when the program case expects none.
        SetUp();
        const e2e::Run r = e2e::RunUpdate(std::string("-local /mnt/usb ") + c.word + " -w");
        EXPECT_EQ(r.Status, 0) << r.Out;
        EXPECT_EQ(e2e::KernelWritten(*images_), c.kernel);
        EXPECT_EQ(e2e::ProgramWritten(*images_), c.program);
        EXPECT_FALSE(e2e::UbootWritten(*images_));
        // The count must be exactly one, so a report printed twice fails as well as a missing one.
        EXPECT_EQ(CountLines(r.Out, c.report), 1);
        // For uImage the output must contain 'uImage' '-w' -loop), each argument in its own quotes
        // and -loop added last.
        EXPECT_NE(r.Out.find(std::string("'") + c.word + "' '-w' -loop)"), std::string::npos);
        EXPECT_FALSE(FileExists(device::kUpdateRecord));  // a single type leaves none
        EXPECT_EQ(e2e::RebootSequences(r.Events), 0);
    }
}

TEST_F(SingleType, ConfigKeepsTheFactoryTimeZone) {
    ASSERT_EQ(testsupport::RunCommand("mkdir -p /var/runtime/cfg /var/runtime/old"), 0);
    ASSERT_TRUE(testsupport::WriteFile("/var/runtime/cfg/.localtime_factory", "CET-1CEST\n"));
    // A marker outside cfg: its disappearance shows that the runtime data was really cleared, not
    // that the time-zone file merely survived an update that removed nothing.
    ASSERT_TRUE(testsupport::WriteFile("/var/runtime/old/settings", "x"));
    const e2e::Run r = e2e::RunUpdate("-local /mnt/usb config -w");
    EXPECT_EQ(r.Status, 0) << r.Out;
    EXPECT_EQ(CountLines(r.Out, "update config success!"), 1);
    // The device rebuilds its configuration; only the time-zone file stays.
    EXPECT_FALSE(FileExists("/var/runtime/old/settings"));
    EXPECT_EQ(ReadFile("/var/runtime/cfg/.localtime_factory"), "CET-1CEST\n");
    EXPECT_FALSE(e2e::KernelWritten(*images_));
    EXPECT_FALSE(e2e::ProgramWritten(*images_));
}

// The board's boot environment gets the CRC words of the package's size when
// its copies hold an environment; with neither copy valid nothing is
// rewritten, the run says so and goes on.
TEST_F(SingleType, UbootAfterTheOperatorConfirms) {
    constexpr size_t kEnvSize = 0x80000;
    const std::string seeded = testsupport::BootEnvCopy(kEnvSize, 0x7fffc);
    const EnvGeometry geometry = EnvGeometryFor(e2e::kNewPub);
    std::string rewritten = seeded;
    // The expected copy comes from the same StoreEnvCrc and geometry lookup the project provides,
    // so a change to them moves this expectation too. What is tested is that the run leaves this
    // result in both partitions.
    StoreEnvCrc(rewritten, geometry);
    const struct {
        const char* Name;
        bool Seeded;
        const char* Said;
        // The start of the other case's message, so each case also proves that the opposite
        // outcome was not reported.
        const char* NotSaid;
    } cases[] = {
        {"both copies valid", true, "success to update envcrc bakenvcrc.", "no valid env"},
        {"both copies erased", false,
         "no valid env or bakenv: envcrc bakenvcrc not updated, u-boot uses its default env.",
         "success to update envcrc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        SetUp();
        // Both copies are erased in either case; only the seeded case then writes an environment,
        // leaving the other with 0xff bytes throughout.
        for (const char* mtd : {device::kEnvPrimary, device::kEnvBackup}) {
            ASSERT_EQ(testsupport::RunCommand(testsupport::ToolPath() + " flash_eraseall " + mtd +
                                              " >/dev/null"),
                      0);
            if (c.Seeded) {
                ASSERT_TRUE(testsupport::WriteFile("/root/env.bin", seeded));
                ASSERT_EQ(testsupport::RunCommand(testsupport::ToolPath() +
                                                  " flashcp /root/env.bin " + mtd + " >/dev/null"),
                          0);
            }
        }
        const e2e::Run r = e2e::RunUpdateOnTerminal("-local /mnt/usb u-boot -w", "y");
        EXPECT_EQ(r.Status, 0) << r.Out;
        EXPECT_TRUE(e2e::UbootWritten(*images_));
        EXPECT_FALSE(e2e::KernelWritten(*images_));
        // Stage 2 skips the tool copy and asks first.
        const size_t nothing = r.Out.find("Nothing to do.");
        ASSERT_NE(nothing, std::string::npos) << r.Out;
        // The search starts at the "Nothing to do." position, so a warning printed only before it
        // does not count.
        EXPECT_NE(r.Out.find("warning: it will be a risk to update u-boot!", nothing),
                  std::string::npos);
        EXPECT_NE(r.Out.find("update uboot success!"), std::string::npos);
        EXPECT_FALSE(FileExists(device::kUpdateRecord));
        EXPECT_NE(r.Out.find(c.Said), std::string::npos) << r.Out;
        EXPECT_EQ(r.Out.find(c.NotSaid), std::string::npos) << r.Out;
        for (const char* mtd : {device::kEnvPrimary, device::kEnvBackup}) {
            const std::string env = testsupport::ReadFileRange(mtd, 0, kEnvSize);
            if (c.Seeded) {
                // Only the first geometry.Size bytes are compared. Comparing inside EXPECT_TRUE
                // keeps a mismatch from dumping both large binary strings.
                EXPECT_TRUE(env.compare(0, geometry.Size, rewritten, 0, geometry.Size) == 0)
                    << mtd << ": the variables with the CRC word of the package's size";
            } else {
                EXPECT_TRUE(env == std::string(kEnvSize, '\xff')) << mtd << " stays erased";
            }
        }
    }
}

TEST_F(SingleType, UbootRefusedByTheOperator) {
    const e2e::Run r = e2e::RunUpdateOnTerminal("-local /mnt/usb u-boot -w", "n");
    // An exit status keeps the low eight bits, so -1 arrives as 255, matching the err:-1! text
    // below.
    EXPECT_EQ(r.Status, 255) << r.Out;
    EXPECT_NE(r.Out.find("user quit updating u-boot.bin!"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("err:-1!"), std::string::npos);
    EXPECT_FALSE(e2e::UbootWritten(*images_));
    // Stricter than comparing flash contents: the write program must not even have been started.
    EXPECT_EQ(r.Events.find("exec /usr/sbin/nandwrite"), std::string::npos) << r.Events;
    // Stage 2 failed and rebooted, and so did stage 1 after it.
    EXPECT_EQ(e2e::RebootSequences(r.Events), 2) << r.Events;
    EXPECT_EQ(r.Out.find("update uboot success!"), std::string::npos);
}

}  // namespace
