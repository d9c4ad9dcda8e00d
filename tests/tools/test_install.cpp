// What `cmake --install` puts into a firmware image's tree (DESTDIR, prefix
// /usr): the tool, and the package builder for the machine making packages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "runtime/text.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::ReadFile;
using testsupport::RunCommand;

// Installs the build tree (one component, or all of them) under a fresh
// DESTDIR; the installed files, one "path mode" a line.
std::string Install(const std::string& destdir, const std::string& component) {
    std::string out;
    const std::string cmd = "DESTDIR=" + ShellQuote(destdir) + " " + ShellQuote(CMAKE_COMMAND) +
                            " --install " + ShellQuote(UPDATE_BINARY_DIR) + " --prefix /usr" +
                            (component.empty() ? "" : " --component " + component) + " >/dev/null";
    EXPECT_EQ(RunCommand(cmd, &out), 0) << out;
    EXPECT_EQ(
        RunCommand("cd " + ShellQuote(destdir) + " && find . -type f -printf '%p %m\\n' | sort",
                   &out),
        0);
    return out;
}

TEST(Install, TheToolAndThePackageBuilderGoToBin) {
    const std::string all = testsupport::MakeHostTempDir("install_all");
    // The sandbox (component devsim) goes with the Debian package below.
    EXPECT_EQ(Install(all, "update"), "./usr/bin/update 755\n");
    EXPECT_EQ(Install(all, "pkgtool"), "./usr/bin/pkgtool 755\n./usr/bin/update 755\n");
    EXPECT_TRUE(ReadFile(all + "/usr/bin/update") == ReadFile(UPDATE_TOOL_PATH));
    std::string out;
    EXPECT_EQ(RunCommand(ShellQuote(all + "/usr/bin/update") + " -h", &out), 0) << out;
    EXPECT_EQ(out.rfind("Update v", 0), 0U) << out;

    // A firmware image takes the tool alone.
    const std::string image = testsupport::MakeHostTempDir("install_image");
    EXPECT_EQ(Install(image, "update"), "./usr/bin/update 755\n");
}

// The host tools as one Debian package: the package builder and the device
// sandbox beside it, the recorder's tool off the command path; pkgtool
// rehearse runs from the unpacked package, not from a build tree.
TEST(Install, DebianPackageOfTheHostToolsRehearsesFromItsOwnFiles) {
    const std::string dir = testsupport::MakeHostTempDir("install_deb");
    std::string out;
    ASSERT_EQ(RunCommand("cd " + ShellQuote(dir) + " && " + ShellQuote(CPACK_COMMAND) +
                             " -G DEB --config " +
                             ShellQuote(std::string(UPDATE_BINARY_DIR) + "/CPackConfig.cmake") +
                             " -B " + ShellQuote(dir + "/out") + " >/dev/null",
                         &out),
              0)
        << out;
    ASSERT_EQ(RunCommand("dpkg-deb -x " + ShellQuote(dir) + "/out/*.deb " + ShellQuote(dir) +
                             "/root && cd " + ShellQuote(dir) +
                             "/root && find . -type f -printf '%p %m\\n' | sort",
                         &out),
              0)
        << out;
    // Its control file: a description, the shared libraries' packages among
    // the dependencies (dpkg-shlibdeps), and binaries without symbol tables.
    std::string control;
    ASSERT_EQ(
        RunCommand("dpkg-deb -f " + ShellQuote(dir) + "/out/*.deb Depends Description", &control),
        0);
    for (const char* want : {"busybox-static, ", "libc6 (>= ", "libmbedcrypto", "libcurl4",
                             "Description: ", "pkgtool makes, signs and checks"}) {
        EXPECT_NE(control.find(want), std::string::npos) << want << "\n" << control;
    }
    for (const char* binary : {"usr/bin/pkgtool", "usr/lib/update/sim/devsim-launch"}) {
        std::string sections;
        ASSERT_EQ(RunCommand("readelf -S " + ShellQuote(dir + "/root/" + binary), &sections), 0);
        EXPECT_EQ(sections.find(".symtab"), std::string::npos) << binary << " is not stripped";
    }
    // The recorder's tool for each layout of the table, in sorted order.
    std::vector<std::string> layouts;
    for (int n = 0; n < 19; ++n) {
        layouts.push_back("./usr/lib/update/sim/layouts/update-layout-" + std::to_string(n) +
                          " 755\n");
    }
    std::sort(layouts.begin(), layouts.end());
    std::string layout_tools;
    for (const std::string& line : layouts) {
        layout_tools += line;
    }
    EXPECT_EQ(out,
              "./usr/bin/pkgtool 755\n"
              "./usr/lib/update/sim/devsim-launch 755\n"
              "./usr/lib/update/sim/devsim-standin 755\n" +
                  layout_tools +
                  "./usr/lib/update/sim/libdevsim_preload.so 644\n"
                  "./usr/lib/update/sim/update 755\n"
                  "./usr/share/update/sim/boards/default/proc/board_type 644\n"
                  "./usr/share/update/sim/boards/default/proc/cmdline 644\n"
                  "./usr/share/update/sim/boards/default/proc/env 644\n"
                  "./usr/share/update/sim/boards/default/proc/uboot_rev 644\n"
                  "./usr/share/update/sim/boards/default/program/.version 644\n"
                  "./usr/share/update/sim/boards/default/sim/mtd.conf 644\n"
                  "./usr/share/update/sim/boards/default/sim/parttable 644\n"
                  "./usr/share/update/sim/devsim 755\n");

    const std::string pkgtool = ShellQuote(dir + "/root/usr/bin/pkgtool");
    ASSERT_TRUE(testsupport::WriteFile(dir + "/uImage", testsupport::RandomBytes(70000, 1)));
    ASSERT_TRUE(
        testsupport::WriteFile(dir + "/program", testsupport::RandomBytes(8 * (2048 + 64), 2)));
    ASSERT_EQ(RunCommand(pkgtool + " build -o " + ShellQuote(dir + "/Program.bin") +
                             " --inner TQKDV300R003B04 --pub A1204 --compat QKD-K400-T8-B"
                             " --kernel " +
                             ShellQuote(dir + "/uImage") + " --program " +
                             ShellQuote(dir + "/program") + " --tool " +
                             ShellQuote(dir + "/root/usr/lib/update/sim/update") + " --layout 9",
                         &out),
              0)
        << out;
    EXPECT_EQ(RunCommand(pkgtool + " rehearse " + ShellQuote(dir + "/Program.bin"), &out), 0)
        << out;
    EXPECT_NE(out.find("image: partition /dev/mtd5, 16896 bytes, right\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("rehearsal passed\n"), std::string::npos) << out;
}

}  // namespace
