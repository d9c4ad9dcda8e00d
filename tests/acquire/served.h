#pragma once
// Helpers of the tests that fetch from the sandbox's servers (devsim --serve):
// a signed package built by pkgtool and published in /sim/serve, the device's
// public key, console capture and the servers' logs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <string>

#include "app/status.h"
#include "package/format.h"
#include "package/integrity.h"
#include "runtime/device.h"
#include "runtime/log.h"
#include "runtime/text.h"
#include "tests/support/test_support.h"

namespace served {

inline constexpr char kServeDir[] = "/sim/serve";
inline constexpr char kNginxLog[] = "/sim/servers/nginx-access.log";
inline constexpr char kFtpLog[] = "/sim/servers/ftp.log";

// Builds a signed package of the given size class into path (pkgtool, its
// key pair in /tmp/keys); the public key becomes the device's. "" on failure.
inline std::string BuildSignedPackage(const std::string& path, size_t program_bytes, uint32_t seed,
                                      const std::string& pub = "DV500P12") {
    using testsupport::RunCommand;
    using testsupport::WriteFile;
    const std::string pkgtool = ShellQuote(testsupport::HostPath(PKGTOOL_PATH));
    mkdir("/tmp/keys", 0700);
    std::string out;
    if (!testsupport::FileExists("/tmp/keys/signer") &&
        RunCommand(pkgtool + " keygen --bits 1024 --out /tmp/keys/signer", &out) != 0) {
        ADD_FAILURE() << out;
        return {};
    }
    if (!WriteFile("/tmp/keys/kernel", testsupport::RandomBytes(70000, seed)) ||
        !WriteFile("/tmp/keys/program", testsupport::RandomBytes(program_bytes, seed + 1))) {
        return {};
    }
    if (RunCommand(pkgtool + " build -o " + path + " --inner PQKDV500R002B01 --pub " + pub +
                       " --compat 'QKD-K400-T8-B$OTHER' --kernel /tmp/keys/kernel"
                       " --program /tmp/keys/program --key /tmp/keys/signer",
                   &out) != 0) {
        ADD_FAILURE() << out;
        return {};
    }
    testsupport::RunCommand("cp /tmp/keys/signer.pub " + std::string(device::kPublicKeyFile));
    return testsupport::ReadFile(path);
}

struct Head {
    std::array<char, kVersionTextSize> version{};
    std::array<char, kCompatListSize> compat{};
    DigestBuffer digest{};
};

// Console output of fn, captured.
template <typename Fn>
std::string Console(Fn fn) {
    ::testing::internal::CaptureStdout();
    fn();
    return ::testing::internal::GetCapturedStdout();
}

// A fresh run: no package, no status files, a cleared status block, the
// update log opened anew.
inline void FreshRun() {
    for (const char* f : {device::kTmpPackage, device::kDownloadStatFile, device::kRateFile,
                          device::kUpdateLog, device::kToolOutputLog}) {
        std::remove(f);
    }
    ClearStatusBlock();
    CloseUpdateLog();
    OpenUpdateLog(device::kUpdateLog);
}

}  // namespace served
