/*
 * Writes one raw image straight to its flash partition, fetching it first if the transport calls
 * for it. UpdateRawImage takes the row of kRawImages chosen by the request's type bits, derives
 * the remote and local names, stops the services, runs the line from BuildDownload through
 * RunClientCommand, and passes file, device and partition bounds to the flash check and then the
 * writer. The order matters: a bad name, a failed download or a missing file has to end the run
 * before the writer erases anything.
 */
#include "app/debug_run.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "acquire/transport.h"
#include "app/prepare.h"
#include "app/status.h"
#include "flash/layout.h"
#include "flash/writer.h"
#include "runtime/fd.h"
#include "runtime/log.h"
#include "runtime/text.h"

static constexpr char kLogModule[] = "debug_run";

namespace {

constexpr char kMsgNotSupported[] = "not support this type, please check you param!\n";
constexpr char kMsgLoading[] = "loadinging....\n";
constexpr char kMsgLoadingCmd[] = "loading cmd: %s\n";
constexpr char kMsgLoadFailed[] = "load image file failed! please try again!\n";
constexpr char kMsgLoadingDone[] = "loading done!\n";
constexpr char kMsgWriteFailed[] = "update uImage failed.\n";
constexpr char kCmdTftp[] = "tftp -g -r %s -l %s %s -b 8192";
constexpr char kCmdFtp[] = "ftpget -u %s -p %s %s %s %s";

constexpr size_t kTextSize = 512;
using Text = std::array<char, kTextSize>;

// One row ties a type bit to its file names and its place in the layout. Slot picks the device
// from layout->Slots, Entry the partition's size and offset; the two are not interchangeable.
struct RawImage {
    uint16_t Bit;
    const char* LocalFile;
    const char* FileName;
    size_t Slot;
    size_t Entry;
};

// The first set bit in this order decides the image.
constexpr RawImage kRawImages[] = {
    {kTypeUImage, "/tmp/uImage", "uImage", kSlotKernel, kEntryKernel},
    {kTypeProgram, "/tmp/program.img", "program.img", kSlotProgram, kEntryProgram},
    {kTypeActivex, "/tmp/activex.img", "activex.img", kSlotActivex, kEntryActivex},
    {kTypeUboot, "/tmp/u-boot.bin", "u-boot.bin", kSlotUboot, kEntryUboot},
    {kTypeSlaveUboot, "/tmp/u-boot_slave.bin", "u-boot_slave.bin", kSlotSlaveUboot,
     kEntrySlaveUboot},
    {kTypeSlaveKernel, "/tmp/uImage_slave", "uImage_slave", kSlotSlaveKernel, kEntrySlaveKernel},
    {kTypeSlaveProgram, "/tmp/program_slave.img", "program_slave.img", kSlotSlaveProgram,
     kEntrySlaveProgram},
    {kTypeConfig, "/tmp/config.img", "config.img", kSlotConfig, kEntryConfig},
};

// A request with both kTypeUImage and kTypeProgram gets uImage alone; the second bit is ignored.
// No matching bit gives null.
const RawImage* ChooseImage(uint16_t types) {
    for (const RawImage& image : kRawImages) {
        if ((types & image.Bit) != 0) {
            return &image;
        }
    }
    return nullptr;
}

// The download line and its copy for the log, the password masked. -1 when
// a line does not fit whole.
int BuildDownload(const UpdateRequest& req, const Text& remote, const Text& local, Text& cmd,
                  Text& shown) {
    const std::string server_text(FieldText(req.Remote));
    // Tested before quoting: the shell strips the quotes again, so a leading "-" would still reach
    // the client, while the quoted text no longer begins with it.
    if (ClientWouldTakeForOption(server_text.c_str()) ||
        (req.TransType == kTransFtp && ClientWouldTakeForOption(remote.data()))) {
        return -1;
    }
    const std::string server = ShellQuote(server_text);
    const std::string from = ShellQuote(FieldText(remote));
    const std::string to = ShellQuote(FieldText(local));
    if (req.TransType == kTransFtp) {
        const std::string user = ShellQuote(FieldText(req.User));
        const std::string password = ShellQuote(FieldText(req.Password));
        // | and not ||, so that both lines are built even if one does not fit; the caller logs
        // shown either way.
        return BuildCommand(cmd, kCmdFtp, user.c_str(), password.c_str(), server.c_str(),
                            to.c_str(), from.c_str()) |
               BuildCommand(shown, kCmdFtp, user.c_str(), kPasswordMask, server.c_str(), to.c_str(),
                            from.c_str());
    }
    const int rc = BuildCommand(cmd, kCmdTftp, from.c_str(), to.c_str(), server.c_str());
    shown = cmd;
    return rc;
}

// The size of a readable regular file, or -1.
int64_t FileSize(const char* path) {
    const UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

}  // namespace

int UpdateRawImage(const UpdateRequest& req) {
    // 1. The image.
    const RawImage* image = ChooseImage(req.UpdateType);
    const PartitionLayout* layout = ActiveLayout();
    if (image == nullptr || layout == nullptr) {
        LOG_AND_PRINT(kMsgNotSupported);
        return -1;
    }
    // 2. Names. A transport that downloads nothing writes the file found at
    // the remote name, the path's copy of the image.
    Text remote{};
    Text local{};
    // built carries a failure along instead of returning at once; the download and size steps test
    // it. With the path "/mnt/usb" the uImage row gives "/mnt/usb/uImage", without a path just
    // "uImage".
    int built = req.PathFlag == 1
                    ? BuildCommand(remote, "%s/%s", std::string(FieldText(req.Path)).c_str(),
                                   image->FileName)
                    : BuildCommand(remote, "%s", image->FileName);
    const bool downloads = TransDownloads(req.TransType);
    if (req.PathFlag == 1 && !downloads) {
        local = remote;
    } else {
        // Also taken with neither a download nor a path: the uImage row then expects its file at
        // /tmp/uImage.
        CopyField(local, image->LocalFile);
    }
    Text cmd{};
    Text shown{};
    if (downloads && built == 0) {
        built = BuildDownload(req, remote, local, cmd, shown);
    }
    // 3.
    SetProgress(5);
    // Does nothing if the services were stopped before. The failing returns further down do not
    // start them again.
    StopServicesOnce();
    SetProgress(10);
    // 4. A config image is never downloaded: it must be in place already.
    if (downloads && (req.UpdateType & kTypeConfig) == 0) {
        LOG_LINE(kMsgLoading);
        LOG_LINE(kMsgLoadingCmd, shown.data());
        PRINT_ONLY("\n");
        // cmd holds the quoted path for the shell, local the bare one, which RunClientCommand uses
        // itself to make and check the file. A line that was not built whole is never run.
        if (built != 0 || RunClientCommand(cmd.data(), shown.data(), local.data()) != 0) {
            LOG_AND_PRINT(kMsgLoadFailed);
            return -1;
        }
        LOG_LINE(kMsgLoadingDone);
    }
    // 5.-7.
    SetProgress(40);
    const int64_t size = built == 0 ? FileSize(local.data()) : -1;
    // A missing image must not reach the writer, whose erase comes before it
    // finds out; the same for one the writer would refuse after its erase.
    if (size < 0) {
        LOG_AND_PRINT(kMsgWriteFailed);
        return -1;
    }
    const PartitionEntry& part = LayoutPartEntry(*layout, image->Entry);
    const char* device = layout->Slots[image->Slot].Device;
    // Clamped, not cut: 5368709120 bytes become 4294967295, where a plain cast would wrap to
    // 1073741824 and pass for a file of 1 GiB.
    const auto length = static_cast<uint32_t>(std::min<int64_t>(size, UINT32_MAX));
    int rc = UPDATE_CheckWriteFlashFile(device, local.data(), static_cast<uint32_t>(part.Size),
                                        layout->FlashKind, 0, length,
                                        static_cast<uint32_t>(part.Offset));
    // Both calls take the same arguments, so the check speaks for the very write that follows;
    // change them together. A refusal skips the writer and its erase.
    if (rc == 0) {
        rc =
            UPDATE_WriteFlashFile(device, local.data(), static_cast<uint32_t>(part.Size),
                                  layout->FlashKind, 0, length, static_cast<uint32_t>(part.Offset));
    }
    // 8.
    if (rc != 0) {
        LOG_AND_PRINT(kMsgWriteFailed);
    }
    return rc;
}
