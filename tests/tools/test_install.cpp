// What `cmake --install` puts into a firmware image's tree (DESTDIR, prefix
// /usr): the tool, and the package builder for the machine making packages.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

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
    EXPECT_EQ(Install(all, ""), "./usr/bin/pkgtool 755\n./usr/bin/update 755\n");
    EXPECT_TRUE(ReadFile(all + "/usr/bin/update") == ReadFile(UPDATE_TOOL_PATH));
    std::string out;
    EXPECT_EQ(RunCommand(ShellQuote(all + "/usr/bin/update") + " -h", &out), 0) << out;
    EXPECT_EQ(out.rfind("Update v", 0), 0U) << out;

    // A firmware image takes the tool alone.
    const std::string image = testsupport::MakeHostTempDir("install_image");
    EXPECT_EQ(Install(image, "update"), "./usr/bin/update 755\n");
}

}  // namespace
