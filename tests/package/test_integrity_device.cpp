// The fixed device paths: the public key at "/.pub_key" and the relocated
// tool at "/tmp/busybox".
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "package/format.h"
#include "package/integrity.h"
#include "runtime/device.h"
#include "tests/package/package_fixture.h"
#include "tests/package/test_keys.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// Calls rsa_decrypt without a key path, so the default has to be the device file. Removing that
// file and seeing the same signature refused shows that the key is read from there on every call.
// The test writes to the root directory and needs the right to do so.
TEST(IntegrityDevice, RsaDecryptReadsTheDevicePublicKey) {
    testpkg::TestKey key;
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE(key.WritePublicKey(device::kPublicKeyFile));
    std::array<unsigned char, kDigestSize> digest{};
    digest.fill(0xA5);
    const auto sig = key.Sign(digest.data(), kDigestSize);
    DigestBuffer out{};
    EXPECT_EQ(rsa_decrypt(sig, out), 0);
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), out.begin()));
    ASSERT_EQ(unlink(device::kPublicKeyFile), 0);
    EXPECT_EQ(rsa_decrypt(sig, out), -1);
}

TEST(IntegrityDevice, RelocateUpdateExtractsToTmpBusybox) {
    const std::string tool = testpkg::Pattern(70000, 3);
    const std::string pkg = testpkg::MakePackage("v$$p$0", "B", {{"update", tool}});
    ASSERT_TRUE(WriteFile("/tmp/Program.bin", pkg));
    // An older, shorter file is already in place, so the extraction has to replace it in full: the
    // 70000 bytes read back must equal the tool, and the result must be executable.
    ASSERT_TRUE(WriteFile(device::kRamBusybox, "old copy", 0755));
    const SubImageTable table = UPDATE_GetSubImageTable("/tmp/Program.bin");
    ASSERT_TRUE(table);
    EXPECT_EQ(RelocateUpdate(table.Entry(0), "/tmp/Program.bin"), 0);
    EXPECT_TRUE(ReadFile(device::kRamBusybox) == tool);
    EXPECT_EQ(access(device::kRamBusybox, X_OK), 0);
}

}  // namespace
