#pragma once
// Rehearsing a package: the complete two-stage update run on a simulated
// recorder (the device sandbox), and a report of what the recorder did.

#include <string>

struct PkgRehearseOptions {
    std::string Package;
    std::string Board;              // a board directory laid over the default board; empty: none
    std::string DeviceInner;        // empty: just below the package's
    std::string DevicePub;          // empty: just below the package's
    std::string BoardType;          // empty: the package's first compatible board
    std::string PubKey;             // the device's "/.pub_key"; empty: none
    std::string Transport = "usb";  // usb, tmp, tftp, ftp, http, https
    std::string Types = "all";      // the image-type words of the run
    std::string Json;               // also write the report as JSON here ("-": stdout)
    std::string Keep;               // keep the recorders' files and consoles here
    std::string Devsim;             // the sandbox and its helpers
    std::string Simdir;
    std::string Tool;  // the update tool installed on the recorder
    int Layout = -1;   // a layout of the table instead of the build's
    bool AllLayouts = false;
    bool RealPauses = false;    // the sandbox's quick pauses unless set
    bool ConfirmUboot = false;  // the operator answers yes to a boot loader write
    std::string LayoutTools;    // the tool built for each layout: update-layout-N
};

// Writes a board directory for layout `layout` of the table: its flash (the
// slots' devices sized by the partition table, NOR partitions as windows of
// the chip, eMMC partitions of the disk), the boot environment's partitions
// and a kernel command line naming a root of the board's kind. false with
// why when the sandbox cannot simulate the layout.
bool PkgMakeLayoutBoard(uint32_t layout, const std::string& dir, std::string& why);

// 0 when every rehearsed recorder ended with the new images on flash, the run's result 0
// and a valid boot environment; 1 otherwise (the report says why); 2 for options that cannot be
// rehearsed.
int PkgRehearse(const PkgRehearseOptions& options);
