#pragma once
// The device's paths, tools and kernel texts the tool opens or starts itself,
// named once. Shell command templates stay whole beside the code that builds
// them, with the programs they run.

namespace device {

// Runner and shell toolbox.
inline constexpr char kShell[] = "/bin/sh";
inline constexpr char kBusybox[] = "/bin/busybox";
inline constexpr char kRamBusybox[] = "/tmp/busybox";  // this tool's copy, used for its applets
inline constexpr char kRamTool[] = "/tmp/memupdate";

// Logs and status files.
inline constexpr char kLogDir[] = "/var/runtime/log";
inline constexpr char kUpdateLog[] = "/var/runtime/log/update.log";
inline constexpr char kToolOutputLog[] = "/var/log/update.log";
inline constexpr char kUpdateRecord[] = "/var/runtime/log/update_record.log";
inline constexpr char kRateFile[] = "/tmp/update_rate.log";
inline constexpr char kDownloadStatFile[] = "/tmp/download_stat.log";

// Versions and keys.
inline constexpr char kVersionFile[] = "/program/.version";
inline constexpr char kVersionFileFallback[] = "/.version";
inline constexpr char kPublicKeyFile[] = "/.pub_key";
inline constexpr char kKeyRecordFile[] = "/var/tmp/update_keyfac";
// What stage 1 hands to the next stage 2 about a package that an earlier
// stage 2 of the same run decrypted in place.
inline constexpr char kPlainPackageRecord[] = "/var/tmp/update_plain";

// Kernel texts.
inline constexpr char kProcBoardType[] = "/proc/board_type";
inline constexpr char kProcUbootRev[] = "/proc/uboot_rev";
inline constexpr char kProcMtd[] = "/proc/mtd";
inline constexpr char kProcSelfExe[] = "/proc/self/exe";
inline constexpr char kProcResetController[] = "/proc/rmc/test";

// Device nodes.
inline constexpr char kHalNvram[] = "/dev/hal_nvram";
inline constexpr char kHalMisc[] = "/dev/hal_misc";
inline constexpr unsigned long kNvramSetRequest = 0x40615;
inline constexpr unsigned long kPartLookupRequest = 0x40D02;

// Flash programs of the board.
inline constexpr char kNandWrite[] = "/usr/sbin/nandwrite";
inline constexpr char kNandWriteMboot[] = "/usr/sbin/nandwrite_mboot";
inline constexpr char kUbiUpdateVol[] = "/usr/sbin/ubiupdatevol";
inline constexpr char kUbiVolume[] = "/dev/ubi0_0";
inline constexpr char kRamMmcWrite[] = "/var/cmdtmp/mmcwrite";

// Package transports. The web download trusts exactly the authorities in
// this file (PEM certificates), for the server and every redirect.
inline constexpr char kTrustedCaFile[] = "/etc/ssl/certs/ca-certificates.crt";

// Board layouts and probes, flash writer, flash tools.
// Linux MTD requests, as the messages show them.
inline constexpr unsigned long kMemGetInfoRequest = 0x80204D01;
inline constexpr unsigned long kMemEraseRequest = 0x40084D02;
inline constexpr unsigned long kMemUnlockRequest = 0x40084D06;
inline constexpr unsigned long kMemGetBadBlockRequest = 0x40084D0B;
// The whole NOR chip: the writer copies there at the image's flash offset.
inline constexpr char kMtdChip[] = "/dev/mtd0";
// Partition whose device the misc driver names on eMMC boards.
inline constexpr char kMdcPartName[] = "mdc.bin";

// Boot environment and NVRAM.
inline constexpr char kEnvPrimary[] = "/dev/mtd2";
inline constexpr char kEnvBackup[] = "/dev/mtd7";

// Customisation archive and default language. The installer extracts the
// archive to kCustomArchive and removes kOemDir, where it is unpacked.
inline constexpr char kCustomArchive[] = "/tmp/custom.zip";
inline constexpr char kOemDir[] = "/tmp/oem";
inline constexpr char kDevCapFile[] = "/var/devcap/devcap.xml";
inline constexpr char kLanguageConfigFile[] = "/tmp/cfginfo.txt";

// Command and control: preparation, relocation, reboot.
inline constexpr char kPackageName[] = "Program.bin";
inline constexpr char kTmpPackage[] = "/tmp/Program.bin";
inline constexpr char kPsResult[] = "/tmp/psResult";
inline constexpr char kResetByte = 'r';  // written to kProcResetController
inline constexpr int kInitPid = 1;

}  // namespace device
