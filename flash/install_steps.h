#pragma once
// What the installer's files share inside flash/: the steps that
// update_comm.cpp runs from the files beside it, and the names they agree on.

#include <sys/types.h>

#include <cstddef>

#include "flash/update_comm.h"
#include "package/format.h"

struct stat;

inline constexpr char kAllPartName[] = "All.bin";
inline constexpr const char* kPartNames[] = {
    "uImage.bin",     "Program.bin",     "Uboot.bin",        "Config.bin",
    "Bootlog.bin",    "Activex.bin",     "Update.bin",       "Oem.bin",
    "SlaveUboot.bin", "SlaveKernel.bin", "SlaveProgram.bin",
};
inline constexpr char kLinkPathFormat[] = "%s/ln%s";
inline constexpr char kPackagePathFormat[] = "%s/%s";
inline constexpr char kTmpDir[] = "/tmp";
inline constexpr mode_t kPackageCopyMode = 0600;
inline constexpr size_t kCommandSize = 1024;

// update_comm.cpp: one image onto its slot's device (see there).
int WriteSlotImage(const InstallJob& job, size_t slot, size_t part_entry, bool print_entry,
                   const char* failed);

// handover.cpp: stage 1 hands the call over to the package's own tool.
int HandOver(InstallJob& job, PackageLink& link, const SubImageEntry& tool);

// config_write.cpp: the config partition, the factory time-zone file and the
// log directory kept across it.
int WriteConfig(const InstallJob& job);

// package_trust.cpp: the decrypted-package record, written after a
// decryption and read by later calls through the package held open.
void RecordDecryptedPackage(const InstallJob& job, int fd);
bool RecordedPlainPackage(const InstallJob& job, int fd);
// Stage 1, before it hands its last call over: no call of its run follows.
void MarkNoLaterCall();
// Whether a later call can ask for the record of this call's decryption.
bool RecordWanted(const InstallJob& job);
bool SameFile(const struct stat& a, const struct stat& b);
