/*
 * Builds test packages from fixed images, turns a package file into the job the installer takes,
 * and reads back what reached the flash. The path is BuildPackage, then PrepareJob on the written
 * file, then Install with the filled job. PrepareJob also writes CurrentVersions, which is shared
 * by all jobs, so the texts of the job prepared last stay in force.
 */
#include "tests/flash/installer_fixture.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>

#include "flash/layout.h"
#include "policy/version_file.h"
#include "runtime/device.h"
#include "runtime/fd.h"
#include "runtime/io.h"
#include "runtime/text.h"
#include "tests/flash/device_board.h"
#include "tests/support/test_support.h"
#include "tools/pkgtool/build.h"

namespace installtest {
namespace {

constexpr char kImageDir[] = "/var/tmp/installer_images";
// The partitions the tests read: u-boot, config, kernel, program.
constexpr const char* kWatched[] = {"/dev/mtd1", "/dev/mtd3", "/dev/mtd4", "/dev/mtd5"};
// The erase covers the first 1 MiB of each watched partition.
constexpr uint32_t kWatchedBytes = 0x100000;

std::string ImageFile(const char* name, const std::string& bytes) {
    const std::string path = std::string(kImageDir) + "/" + name;
    testsupport::WriteFile(path, bytes);
    return path;
}

}  // namespace

// Made once, on first use, from fixed seeds, so the bytes packed and the bytes later expected on
// flash are the same. The program image holds 16 pages of 2048 + 64 bytes, 33792 in all.
const Images& PackageImages() {
    static const Images images{
        testsupport::RandomBytes(100 * 1024, 1),
        testsupport::RandomBytes(kProgramPages * (kPageSize + kSpareSize), 2),
        testsupport::RandomBytes(0x8000, 3),
        testsupport::RandomBytes(0x4000, 4),
    };
    return images;
}

bool BuildPackage(const PackageRecipe& recipe) {
    if (UPDATE_SelectLayout() != 0 ||
        testsupport::RunCommand(std::string("mkdir -p ") + kImageDir) != 0) {
        return false;
    }
    PkgRoleIndexes roles{};
    if (PkgGetRoleIndexes(roles) != 0) {
        return false;
    }
    const Images& img = PackageImages();
    PkgBuildOptions o;
    o.Output = recipe.Path;
    o.InnerVersion = "TQKDV300R003B09";
    o.PubVersion = "DKD22P20";
    o.Field4 = "installer-test";
    o.CompatList = kCompat;
    o.Images[roles.Kernel] = ImageFile("uImage", img.Kernel);
    // Program and Uboot in the recipe hold image bytes, whereas ToolFile and CustomFile below are
    // paths to files the caller must have made.
    o.Images[roles.Program] =
        ImageFile("program.yaffs2", recipe.Program.empty() ? img.Program : recipe.Program);
    o.Images[roles.Uboot] =
        ImageFile("u-boot.bin", recipe.Uboot.empty() ? img.Uboot : recipe.Uboot);
    o.Images[roles.Config] = ImageFile("config.tar", img.Config);
    if (!recipe.ToolFile.empty()) {
        o.Images[roles.Tool] = recipe.ToolFile;
    }
    if (!recipe.CustomFile.empty()) {
        o.Images[roles.Custom] = recipe.CustomFile;
    }
    o.Names = {{roles.Kernel, "uImage"},    {roles.Program, "program.img"},
               {roles.Uboot, "u-boot.bin"}, {roles.Config, "config"},
               {roles.Tool, "update"},      {roles.Custom, "custom.zip"}};
    o.Encrypt = recipe.Encrypt;
    o.PrivateKey = recipe.PrivateKey;
    // An older package at this path goes first, so that it cannot be taken for the result of a
    // failed build.
    std::remove(recipe.Path.c_str());
    return PkgBuild(o) == 0;
}

bool PrepareJob(const std::string& path, uint16_t update_type, Job& job) {
    PackageHeader head{};
    {
        // The inner scope closes the descriptor before the table is read through the path. A file
        // shorter than the header fails here.
        UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd || ReadFull(fd.get(), &head, sizeof head) != static_cast<ssize_t>(sizeof head)) {
            return false;
        }
    }
    const VersionFields fields = SplitVersionText(head.VersionText);
    job.Request = UpdateRequest{};
    job.Request.UpdateType = update_type;
    job.Request.TransType = kTransLocal;
    job.Request.RebootFlag = 1;
    CopyField(job.Request.Path, path);
    job.HeadCrc = fields.HeadCrc;
    job.Table = UPDATE_GetSubImageTable(path.c_str());
    // Without a public key file the digest stays all zero and the preparation goes on; with one, a
    // signature that cannot be decrypted ends it.
    job.Digest.fill(0);
    if (access(device::kPublicKeyFile, F_OK) == 0 &&
        rsa_decrypt(head.DigSig, job.Digest, device::kPublicKeyFile) != 0) {
        return false;
    }
    job.Path = path;
    // These texts are set before the table is checked, so even a false return from the last line
    // leaves them changed.
    CopyField(CurrentVersions.ImagePubVersion, FieldText(fields.PubVersion));
    CopyField(CurrentVersions.ImageEncryptFlag, FieldText(fields.EncryptFlag));
    CopyField(CurrentVersions.KeyText, FieldText(BuildKeyText(fields)));
    return static_cast<bool>(job.Table);
}

int Install(Job& job) {
    // The braces fill the members by position, so this list must follow the order in which
    // InstallJob declares them.
    InstallJob install{job.Request, 0, {}, {}, job.Table, job.HeadCrc, job.Digest};
    CopyField(install.PackagePath, job.Path);
    return UPDATE_InstallPackage(install);
}

// For the 16 standard pages, 33792 bytes become 32768: each page keeps its 2048 data bytes and
// loses the 64 spare bytes behind them.
std::string ProgramOnFlash(const std::string& program) {
    return testsupport::PagesWithoutSpare(program, kPageSize, kSpareSize);
}

void ExpectKernelAndProgramOnFlash(const std::string& what) {
    // The comparison uses the standard images, so it fits only packages whose recipe left Program
    // empty.
    const Images& img = PackageImages();
    EXPECT_TRUE(flashtest::SameBytes(testsupport::ReadFileRange("/dev/mtd4", 0, img.Kernel.size()),
                                     img.Kernel))
        << what;
    const std::string program = ProgramOnFlash(img.Program);
    EXPECT_TRUE(
        flashtest::SameBytes(testsupport::ReadFileRange("/dev/mtd5", 0, program.size()), program))
        << what;
}

void ResetBoard() {
    for (const char* dev : kWatched) {
        UniqueFd fd(open(dev, O_RDWR | O_CLOEXEC));
        erase_info_user e{0, kWatchedBytes};
        EXPECT_TRUE(fd && ioctl(fd.get(), MEMERASE, &e) == 0) << dev;
    }
    flashtest::ClearFaults();
    testsupport::QuickPauses();
}

void RemoveTempFiles() {
    testsupport::RunCommand("rm -rf /tmp/Program.bin /tmp/ln*.bin /tmp/update_rate.log /tmp/oem");
}

bool WriteAt(const std::string& path, uint64_t offset, const std::string& data) {
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    return fd && pwrite(fd.get(), data.data(), data.size(), static_cast<off_t>(offset)) ==
                     static_cast<ssize_t>(data.size());
}

int FlipProgramByte(const Job& job, const std::string& path) {
    const uint64_t at =
        job.Table.Entry(ActiveLayoutOrEmpty().Slots[kSlotProgram].SubImageIndex).FileOffset;
    // All eight bits change, 0x5a to 0xa5 for example, so the byte is sure to differ, and a second
    // call puts it back.
    const std::string byte = testsupport::ReadFileRange(path, at, 1);
    return byte.size() == 1 && WriteAt(path, at, std::string(1, static_cast<char>(~byte[0]))) ? 0
                                                                                              : 1;
}

// Keeps the recorded order; an empty result means that no event since the mark had one of these
// prefixes.
std::vector<std::string> FlashEvents(size_t mark) {
    std::vector<std::string> out;
    for (const std::string& e : flashtest::EventsSince(mark)) {
        for (const char* prefix : {"mtd erase ", "mtd write ", "exec /usr/sbin/",
                                   "exec /usr/bin/mmcwrite", "exec /bin/busybox flash"}) {
            if (e.rfind(prefix, 0) == 0) {
                out.push_back(e);
                break;
            }
        }
    }
    return out;
}

}  // namespace installtest
