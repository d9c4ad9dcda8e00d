#include "flash/update_comm.h"

#include "runtime/log.h"

static constexpr char kLogModule[] = "update_comm";

namespace {

constexpr char kMsgNotBuilt[] = "%s: not built yet\n";

}  // namespace

// The installer's bodies follow; until then every call fails.
int UPDATE_InstallPackage(InstallJob& job) {
    (void)job;
    LOG_AND_PRINT(kMsgNotBuilt, "UPDATE_InstallPackage");
    return -1;
}

int UPDATE_InstallPart(InstallJob& job) {
    (void)job;
    LOG_AND_PRINT(kMsgNotBuilt, "UPDATE_InstallPart");
    return -1;
}

int UPDATE_InstallImages(InstallJob& job, PackageLink& link) {
    (void)job;
    (void)link;
    LOG_AND_PRINT(kMsgNotBuilt, "UPDATE_InstallImages");
    return -1;
}

int UPDATE_LinkPackage(const PackageLink& link) {
    (void)link;
    LOG_AND_PRINT(kMsgNotBuilt, "UPDATE_LinkPackage");
    return -1;
}

const char* InstallPartName(unsigned bit) {
    (void)bit;
    return nullptr;
}

int ForcedUbootRow(std::string_view local_inner, std::string_view image_pub,
                   std::span<char, kProbeTextSize> rev, UbootRevReader read_rev) {
    (void)local_inner;
    (void)image_pub;
    (void)rev;
    (void)read_rev;
    return 0;
}
