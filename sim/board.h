#pragma once
// The simulated board as every sandbox helper sees it: the flash geometry of
// /sim/mtd.conf, the event record /sim/events, the faults of /sim/faults and
// the flash rules (erase to 0xFF, program by clearing bits) on the files that
// stand for the MTD partitions.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace devsim {

inline constexpr char kEventsFile[] = "/sim/events";
// When it exists, each event also goes here after its instant.
inline constexpr char kEventTimesFile[] = "/sim/events.times";
inline constexpr char kFaultsFile[] = "/sim/faults";
inline constexpr char kMtdConf[] = "/sim/mtd.conf";
inline constexpr char kMmcConf[] = "/sim/mmc.conf";
// The storage behind the flash and eMMC nodes (one file per chip or disk),
// and the directory where the node server shows the nodes that /dev/NAME
// are bind mounts of.
inline constexpr char kStorageDir[] = "/sim/flash";
inline constexpr char kNodesDir[] = "/sim/dev";
inline constexpr char kPartTable[] = "/sim/parttable";
inline constexpr char kNvramDir[] = "/sim/nvram";
inline constexpr char kOobDir[] = "/sim/oob";
inline constexpr char kFdsDir[] = "/sim/fds";      // what each board program inherited
inline constexpr char kLocksDir[] = "/sim/locks";  // mtdN: one byte per erase block, 'L' locked
inline constexpr char kBoardProcDir[] = "/sim/proc";
inline constexpr char kPausesFile[] = "/sim/pauses";
inline constexpr char kRecordFile[] = "/sim/record";
// A service started at boot writes one byte to the descriptor this variable
// names once it is up; the run's command starts after that.
inline constexpr char kServiceReadyEnv[] = "DEVSIM_READY_FD";

// One MTD partition of the board (a line of /sim/mtd.conf). A partition
// with a chip is a window of that whole-chip partition's storage, as NOR
// partitions are windows of /dev/mtd0.
struct Partition {
    int index = -1;  // N of mtdN
    bool nand = true;
    int chip = -1;      // the whole-chip partition holding this one, or -1
    uint32_t base = 0;  // offset of the partition in its storage
    uint32_t storageSize = 0;
    uint32_t size = 0;
    uint32_t erasesize = 0;
    uint32_t writesize = 0;
    uint32_t oobsize = 0;
    bool badBlockQuery = true;
    std::vector<uint32_t> bad;  // offsets of bad erase blocks
    std::string name;
};

// Parses mtd.conf text; on a malformed line returns false with a message.
bool ParseMtdConf(std::string_view text, std::vector<Partition>& out, std::string& error);
bool LoadMtdConf(std::vector<Partition>& out, std::string& error);
// The partition behind a device path such as "/dev/mtd4", or nullptr.
const Partition* FindPartition(const std::vector<Partition>& parts, std::string_view device);
std::string DevicePath(const Partition& part);   // "/dev/mtdN"
std::string StorageName(const Partition& part);  // "mtdN" of its chip (itself or the window's)
std::string StoragePath(const Partition& part);  // its chip's file under kStorageDir
std::string OobPath(const Partition& part);      // its spare bytes under kOobDir

// An eMMC node of /sim/mmc.conf: the whole disk "mmcblk0" or one of its
// partitions "mmcblk0pN", a window of the disk's storage.
struct DiskNode {
    std::string name;
    unsigned minor = 0;  // 0 for the disk, N for pN
    uint64_t base = 0;
    uint64_t size = 0;
};
// A missing /sim/mmc.conf is a board without eMMC: true with no nodes.
bool ParseMmcConf(std::string_view text, std::vector<DiskNode>& out, std::string& error);
bool LoadMmcConf(std::vector<DiskNode>& out, std::string& error);
inline constexpr char kMmcDisk[] = "mmcblk0";
std::string DiskStoragePath();  // the disk's file under kStorageDir

// A node the node server serves: /dev/NAME is [base, base+size) of storage.
struct ServedNode {
    std::string name;
    std::string storage;
    uint64_t base = 0;
    uint64_t size = 0;
};
bool LoadServedNodes(std::vector<ServedNode>& out, std::string& error);
bool IsBadBlock(const Partition& part, uint64_t offset);

// What the kernel's NAND layer gives a large-page chip with its default
// software ECC (Hamming, 3 bytes per 256): the ECC bytes at the end of the
// spare area, the rest after the 2 bad-block marker bytes free. False for a
// geometry it has no such layout for (NOR, spare areas other than 64 or 128
// bytes).
struct OobRegion {
    uint32_t offset = 0;
    uint32_t length = 0;
};
struct EccLayout {
    OobRegion ecc;
    std::vector<OobRegion> free;  // in the kernel's order, empty regions included
    uint32_t oobavail = 0;
    uint32_t stepSize = 256;
    uint32_t strength = 1;
    uint32_t subpageSize = 0;
};
bool NandEccLayout(const Partition& part, EccLayout& out);

// The whole text of a file (no wrapper of the interposer is re-entered);
// false with errno set when it cannot be read.
bool ReadFileText(const char* path, std::string& out);

// The board's settings files (/sim/faults, /sim/cut, /sim/pauses, the lock
// state under /sim/locks) as ReadFileText gives them, kept by this process
// across calls and read again once inotify reports a change; read every time
// where inotify is unavailable.
bool BoardText(const char* path, std::string& out);
// Lookups within one request check for changes once.
class BoardRequest {
  public:
    BoardRequest();
    ~BoardRequest();
    BoardRequest(const BoardRequest&) = delete;
    BoardRequest& operator=(const BoardRequest&) = delete;
};
// Descriptors kept open across requests (O_APPEND on /sim/events, a
// partition's storage file read-write), or -1 when none can be kept.
int KeptEventsDescriptor();
int KeptStorageDescriptor(const Partition& part);
// /sim/events.times kept open for appending: its descriptor, kNoEventTimes
// when the file does not exist, kEventTimesUnknown when nothing is kept
// (the caller looks itself).
inline constexpr int kNoEventTimes = -1;
inline constexpr int kEventTimesUnknown = -2;
int KeptEventTimesDescriptor();

inline constexpr size_t kMapInChunk = 128 * 1024;
// The bytes of a storage or spare-bytes file: mapped shared into this
// process where it can be (a store there is the file's at once, and stays
// when the process is killed: a power cut keeps it), else read and written
// through fd.
struct Storage {
    Storage() = default;
    explicit Storage(int descriptor) : fd(descriptor) {}
    int fd = -1;
    std::span<unsigned char> bytes;    // the whole file, when mapped
    std::shared_ptr<void> keepMapped;  // the mapping lives while this does
    // Per kMapInChunk bytes of the mapping: its page tables set up already.
    std::span<std::atomic<bool>> mappedIn;
    // A store into a mapping leaves the file's modification time as it was:
    // the instant (coarse clock) it was last set to through fd, a descriptor
    // of the mapped file (-1: none).
    std::atomic<int64_t>* stamped = nullptr;
    bool missing = false;  // a spare-byte file known not to exist: all erased
    bool Usable() const { return !bytes.empty() || fd >= 0; }
};
// The partition's chip storage, and its spare bytes (/sim/oob/mtdN, made
// erased to its whole size with create, else only when it exists), mapped
// and kept across requests; a Storage that is not Usable when nothing can
// be kept. A file replaced or cut short is mapped again.
Storage KeptStorage(const Partition& part);
Storage KeptSpare(const Partition& part, bool create);
// The program closed or replaced descriptors [first, last]: those of them
// that were kept are ours no longer. Async-signal-safe.
void ForgetDescriptors(unsigned first, unsigned last);

// Appends one line to /sim/events (one write, so lines of concurrent
// processes never interleave).
void Event(std::string_view line);

// The event of a signal to the sandbox's init ("sigterm pid1"), or nullptr
// for a signal init does not record. Async-signal-safe.
const char* InitSignalEvent(int sig);
// A dynamically linked sender records its signal to init itself, before kill
// returns, and queues it with this value, so that init does not record it
// again.
inline constexpr int kSenderRecordedSignal = 0x64657673;
std::string Hex(uint64_t value);  // "0x1f"
// Bytes as event text: printable ASCII kept, a final line end dropped, the
// rest as \xHH.
std::string EventText(std::string_view bytes);

// Faults of /sim/faults.
// "TARGET fail [N]": true when TARGET must fail now; a count is used up.
bool TakeFault(std::string_view target);
// "mtdN OP fail [OFFSET]": true when the request on [offset, offset+length)
// of partition mtdN must fail.
bool MtdFault(int index, std::string_view op, uint64_t offset, uint64_t length);
// The same for any node by name ("mmcblk0p4 write fail 0x0" for an eMMC
// write through that node).
bool NodeFault(std::string_view name, std::string_view op, uint64_t offset, uint64_t length);
// True when /sim/faults holds any "mtdN OP fail" line for partition mtdN,
// whatever its offset; nothing is recorded.
bool MtdFaultListed(int index, std::string_view op);
// "mtdN read flip OFFSET": a read of partition mtdN whose bytes
// [offset, offset+length) cover OFFSET returns that byte with its lowest bit
// flipped (the flash keeps it); true with the offset in at.
bool MtdReadFlip(int index, uint64_t offset, uint64_t length, uint64_t& at);

// The files of /sim/record (one path a line) whose writes are recorded.
std::vector<std::string> RecordedFiles();

// Lock state (MEMLOCK, MEMUNLOCK) of the erase blocks a range touches; a
// partition starts unlocked. Erasing or writing a locked block fails with
// EROFS, as the chip refuses it.
int FlashSetLock(const Partition& part, uint64_t start, uint64_t length, bool lock);
bool FlashLocked(const Partition& part, uint64_t start, uint64_t length);

// Flash rules on the storage file of a partition (StoragePath: its chip's
// file for a window), at the partition's own offsets; results are 0 / byte
// counts, or -errno.
int FlashErase(const Storage& storage, const Partition& part, uint64_t start, uint64_t length);
ssize_t FlashProgram(const Storage& storage, const Partition& part, uint64_t offset,
                     const unsigned char* data, size_t length);
// Programs bytes at a file offset by clearing bits (old AND data): false when
// the range is not all in the file.
bool ClearBitsAt(const Storage& storage, uint64_t at, const unsigned char* data, size_t length);
// The bytes at a file offset; past the file's end they read erased.
bool ReadBytesAt(const Storage& storage, uint64_t at, unsigned char* out, size_t length);
// Fills the storage file with 0xFF from `from` up to the partition size.
int FillErased(int fd, uint64_t from, uint64_t to);

}  // namespace devsim
