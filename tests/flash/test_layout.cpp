// The built-in layouts, partition table and registry, and layout selection.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "flash/layout.h"
#include "package/format.h"
#include "runtime/text.h"

namespace {

// Checks the flash layout data by comparing it with hand-written expectations, then checks how a
// layout is selected from it. The first test walks the expected rows and the built-in layouts in
// step, checking both the slots that are listed and the ones that are not. The second does the
// same for the one registered partition table. The selection tests then join the two by board
// index and table key, through both the process-wide active layout and a caller-owned record. A
// deliberate change to a device, index, size or offset therefore has to be made here as well.
struct SlotExpect {
    size_t Slot;
    const char* Device;
    uint32_t Index;
};

// Rows are matched to built-in layouts by position, so a new board's row must go at its own index.
// Slots holds only slots with a device, and leaving one out asserts that it is empty. Neither
// devices nor indexes have to be unique within a row: on board 3, slots 2, 10 and 11 all use
// /dev/mtd2, and slots 2 and 10 also share index 1.
struct LayoutExpect {
    uint32_t Board;
    uint32_t Kind;
    uint32_t Types;
    std::vector<SlotExpect> Slots;
};

// Every layout with every slot that has a device.
const std::vector<LayoutExpect> kExpected = {
    {0,
     kFlashNand,
     0xFF,
     {{1, "/dev/mtd1", 0},
      {2, "/dev/mtd2", 1},
      {3, "/dev/mtd3", 2},
      {4, "/dev/mtd4", 3},
      {6, "/dev/mtd5", 4},
      {8, "/dev/mtd6", 5},
      {9, "/dev/mtd7", 9}}},
    {1,
     kFlashNand,
     0x1F,
     {{1, "/dev/mtd1", 0},
      {2, "/dev/mtd2", 1},
      {3, "/dev/mtd3", 2},
      {4, "/dev/mtd4", 3},
      {6, "/dev/mtd5", 4},
      {9, "/dev/mtd6", 9}}},
    {2,
     kFlashNand,
     0x1F,
     {{1, "/dev/mtd1", 0},
      {2, "/dev/mtd2", 1},
      {3, "/dev/mtd3", 2},
      {4, "/dev/mtd4", 3},
      {6, "/dev/mtd5", 4},
      {8, "/dev/mtd6", 5},
      {9, "/dev/mtd7", 9}}},
    {3,
     kFlashNor,
     0x7FF,
     {{1, "/dev/mtd1", 0},
      {2, "/dev/mtd2", 1},
      {3, "/dev/mtd3", 2},
      {4, "/dev/mtd4", 3},
      {6, "/dev/mtd5", 4},
      {8, "/dev/mtd6", 5},
      {9, "/dev/mtd8", 9},
      {10, "/dev/mtd2", 1},
      {11, "/dev/mtd2", 7},
      {12, "/dev/mtd9", 11},
      {13, "/dev/mtd10", 12},
      {14, "/dev/mtd11", 13}}},
    {4,
     kFlashNor,
     0xFF,
     {{1, "/dev/mtd1", 0},
      {2, "/dev/mtd2", 1},
      {3, "/dev/mtd3", 2},
      {4, "/dev/mtd4", 3},
      {6, "/dev/mtd5", 4},
      {8, "/dev/mtd7", 5},
      {9, "/dev/mtd8", 9},
      {10, "/dev/mtd2", 1},
      {11, "/dev/mtd2", 7}}},
    {5,
     kFlashNor,
     0x107F,
     {{0, "/dev/parttable", 0},
      {1, "/dev/sda1", 1},
      {2, "/dev/bootlogo_zh", 10},
      {3, "/dev/sda7", 2},
      {4, "/dev/sda3", 3},
      {6, "/dev/sda8", 4},
      {8, "/dev/sda6", 5},
      {10, "/dev/bootlogo_en", 6},
      {11, "/dev/bootlogo_non", 7},
      {13, "/dev/sda5", 15}}},
    {6,
     kFlashNand,
     0x8FF,
     {{1, "/dev/mtd1", 0},
      {3, "/dev/mtd3", 2},
      {4, "/dev/mtd4", 3},
      {6, "/dev/mtd5", 4},
      {8, "/dev/mtd6", 5},
      {9, "/dev/mtd7", 9},
      {15, "/dev/mtd9", 14}}},
    {7,
     kFlashNand,
     0x27FF,
     {{1, "/dev/mtd1", 0},
      {2, "/dev/mtd2", 1},
      {3, "/dev/mtd3", 2},
      {4, "/dev/mtd4", 3},
      {6, "/dev/mtd5", 4},
      {8, "/dev/mtd6", 5},
      {9, "/dev/mtd8", 9},
      {10, "/dev/mtd2", 1},
      {11, "/dev/mtd2", 7},
      {12, "/dev/mtd9", 11},
      {13, "/dev/mtd10", 12},
      {14, "/dev/mtd11", 13}}},
    {8,
     kFlashNand,
     0x20FF,
     {{1, "/dev/mtd1", 0},
      {2, "/dev/mtd2", 1},
      {3, "/dev/mtd3", 2},
      {4, "/dev/mtd4", 3},
      {6, "/dev/mtd5", 4},
      {8, "/dev/mtd6", 5},
      {9, "/dev/mtd7", 9}}},
    {9,
     kFlashNand,
     0xDF,
     {{1, "/dev/mtd1", 0},
      {3, "/dev/mtd3", 2},
      {4, "/dev/mtd4", 3},
      {6, "/dev/mtd5", 4},
      {9, "/dev/mtd7", 9}}},
    {10,
     kFlashNor,
     0x107F,
     {{0, "/dev/parttable", 0},
      {1, "/dev/sda1", 1},
      {2, "/dev/bootlogo_zh", 10},
      {3, "/dev/sda7", 2},
      {4, "/dev/sda3", 3},
      {6, "/dev/sda8", 4},
      {7, "/dev/sda9", 16},
      {8, "/dev/sda6", 5},
      {10, "/dev/bootlogo_en", 6},
      {11, "/dev/bootlogo_non", 7},
      {13, "/dev/sda5", 15}}},
    {11,
     kFlashEmmc,
     0xFF,
     {{1, "/dev/mmcblk0p1", 0},
      {2, "/dev/mmcblk0p3", 1},
      {3, "/dev/mmcblk0p6", 2},
      {4, "/dev/mmcblk0p7", 3},
      {6, "/dev/mmcblk0p8", 4},
      {8, "/dev/mmcblk0p9", 5},
      {9, "/dev/mmcblk0p12", 9},
      {10, "/dev/mmcblk0p4", 6},
      {11, "/dev/mmcblk0p5", 7}}},
    {12,
     kFlashNor,
     0xDF,
     {{1, "/dev/mtd1", 0},
      {2, "/dev/mtd2", 1},
      {3, "/dev/mtd3", 2},
      {4, "/dev/mtd4", 3},
      {6, "/dev/mtd5", 4},
      {9, "/dev/mtd7", 9},
      {10, "/dev/mtd2", 6},
      {11, "/dev/mtd2", 7}}},
    {13,
     kFlashNor,
     0xDF,
     {{1, "/dev/mtd1", 0},
      {2, "/dev/mtd2", 1},
      {3, "/dev/mtd3", 2},
      {4, "/dev/mtd4", 3},
      {6, "/dev/mtd5", 4},
      {9, "/dev/mtd7", 9},
      {10, "/dev/mtd2", 6},
      {11, "/dev/mtd2", 7}}},
    {14,
     kFlashNand,
     0xC0DF,
     {{1, "/dev/mtd2", 0},
      {3, "/dev/mtd8", 2},
      {4, "/dev/mtd9", 3},
      {6, "/dev/mtd13", 4},
      {9, "/dev/mtd7", 9},
      {16, "/dev/mtd0", 15},
      {17, "/dev/mtd1", 16}}},
    {15,
     kFlashEmmc,
     0x40FF,
     {{1, "/dev/mmcblk0p1", 0},
      {3, "/dev/mmcblk0p3", 2},
      {4, "/dev/mmcblk0p4", 3},
      {6, "/dev/mmcblk0p5", 4},
      {8, "/dev/mmcblk0p6", 5},
      {9, "/dev/mmcblk0p8", 9},
      {16, "/dev/mmcblk0p15", 15}}},
    {16,
     kFlashEmmc,
     0x100FF,
     {{1, "/dev/mmcblk0p1", 0},
      {3, "/dev/mmcblk0p3", 2},
      {4, "/dev/mmcblk0p4", 3},
      {6, "/dev/mmcblk0p5", 4},
      {8, "/dev/mmcblk0p6", 5},
      {9, "/dev/mmcblk0p8", 9},
      {18, "/dev/mmcblk0p15", 17}}},
    {17,
     kFlashEmmc,
     0x40FF,
     {{1, "/dev/mmcblk0p1", 0},
      {3, "/dev/mmcblk0p3", 2},
      {4, "/dev/mmcblk0p4", 3},
      {6, "/dev/mmcblk0p5", 4},
      {8, "/dev/mmcblk0p6", 5},
      {9, "/dev/mmcblk0p8", 9},
      {16, "/dev/mmcblk0p14", 15}}},
    {18,
     kFlashEmmc,
     0x40FF,
     {{1, "/dev/mmcblk0p1", 0},
      {3, "/dev/mmcblk0p3", 2},
      {4, "/dev/mmcblk0p4", 3},
      {6, "/dev/mmcblk0p5", 4},
      {8, "/dev/mmcblk0p6", 5},
      {9, "/dev/mmcblk0p8", 9},
      {16, "/dev/mmcblk0p15", 15}}},
};

// Both size checks are fatal because the loop uses one index for both tables, and a shorter
// built-in table would be read past its end.
TEST(LayoutTable, EveryLayoutHasItsKindTypesAndSlots) {
    ASSERT_EQ(BuiltInLayouts().size(), 19u);
    ASSERT_EQ(kExpected.size(), 19u);
    for (size_t i = 0; i < kExpected.size(); ++i) {
        const LayoutExpect& want = kExpected[i];
        const LayoutTableEntry& got = BuiltInLayouts()[i];
        SCOPED_TRACE("layout " + std::to_string(i));
        // A layout's position doubles as its board index.
        EXPECT_EQ(got.BoardIndex, i);
        EXPECT_EQ(got.Layout.LayoutFlag, i == 3 ? 0u : 1u);
        EXPECT_EQ(got.Layout.FlashKind, want.Kind);
        EXPECT_EQ(got.Layout.SupportedTypes, want.Types);
        // Built-in layouts carry no partition table. One is attached only to the record that
        // selection fills in.
        EXPECT_EQ(got.Layout.Table, nullptr);
        // Unlisted slots: no device and index 0; slot 5 is empty everywhere.
        std::array<bool, kSlotCount> listed{};
        for (const SlotExpect& s : want.Slots) {
            // Remembers which slots the row covers, so the second pass can check the rest.
            listed[s.Slot] = true;
            const LayoutSlot& slot = got.Layout.Slots[s.Slot];
            // A missing device ends the whole test here, so later slots and boards are not
            // reported until it is fixed.
            ASSERT_NE(slot.Device, nullptr) << "slot " << s.Slot;
            EXPECT_STREQ(slot.Device, s.Device) << "slot " << s.Slot;
            EXPECT_EQ(slot.SubImageIndex, s.Index) << "slot " << s.Slot;
        }
        for (size_t s = 0; s < kSlotCount; ++s) {
            if (!listed[s]) {
                // This is the reverse check: a device added to a built-in layout but not to the
                // row above fails here. The index alone could not show it, since 0 is also a real
                // index, as for slot 1 on board 0.
                EXPECT_EQ(got.Layout.Slots[s].Device, nullptr) << "slot " << s;
                EXPECT_EQ(got.Layout.Slots[s].SubImageIndex, 0u) << "slot " << s;
            }
        }
        // Looks at the expected row itself. Together with the loop above, it proves that slot 5 of
        // the built-in layout has no device.
        EXPECT_FALSE(listed[5]);
        // Decryption relies on u-boot and kernel coming before the program.
        EXPECT_LT(got.Layout.Slots[kSlotUboot].SubImageIndex,
                  got.Layout.Slots[kSlotProgram].SubImageIndex);
        // The comparison is strict, so sharing an index with the program fails too. On board 5 the
        // indexes are 1 for u-boot, 3 for the kernel and 4 for the program.
        EXPECT_LT(got.Layout.Slots[kSlotKernel].SubImageIndex,
                  got.Layout.Slots[kSlotProgram].SubImageIndex);
    }
}

// Only the first of the 30 registry entries is filled. The others must keep key 0 and no table,
// which is why a lookup with key 0 has to be refused.
TEST(LayoutTable, PartitionTableOfTheRegisteredKey) {
    const auto registry = PartitionTableRegistry();
    ASSERT_EQ(registry.size(), 30u);
    EXPECT_EQ(registry[0].Key, 17u);
    // Fatal because the table is dereferenced further down.
    ASSERT_NE(registry[0].Table, nullptr);
    for (size_t i = 1; i < registry.size(); ++i) {
        EXPECT_EQ(registry[i].Key, 0u);
        EXPECT_EQ(registry[i].Table, nullptr);
    }

    // Entry is the index into the table's entries. The numbers have gaps, and the entries skipped
    // are checked to be blank at the end of the test.
    struct Named {
        size_t Entry;
        const char* Name;
        uint64_t Offset;
        uint64_t Size;
        uint32_t Flag;
    };
    // Entry order is not address order. Sorted by offset, the partitions from uboot onward leave
    // no gaps: uboot ends at 0x140000 + 0x180000 = 0x2C0000, where ubootbak starts, and program
    // ends at 0x2380000 + 0x5C80000 = 0x8000000, the size of the chip entry. Resizing one
    // partition therefore means moving its neighbours.
    const std::vector<Named> named = {
        {0, "chip", 0x0, 0x8000000, 1},
        {1, "uboot", 0x140000, 0x180000, 1},
        {2, "env", 0x4C0000, 0x80000, 1},
        {3, "config", 0x6C0000, 0x1000000, 1},
        {4, "kernel", 0x16C0000, 0xA00000, 1},
        {5, "program", 0x2380000, 0x5C80000, 1},
        {7, "backenv", 0x20C0000, 0x80000, 1},
        {8, "custom", 0x2280000, 0xC0000, 1},
        {12, "bootlogo_zh.gz", 0x640000, 0x80000, 0},
        {13, "bootlogo_en.gz", 0x5C0000, 0x80000, 0},
        {14, "bootlogo_non.gz", 0x540000, 0x80000, 0},
        {15, "fenv", 0x440000, 0x80000, 1},
        {17, "erasecnt", 0x2240000, 0x40000, 1},
        {18, "panic", 0x2140000, 0x100000, 1},
        {19, "ubootbak", 0x2C0000, 0x180000, 1},
        {22, "previewlogo.gz", 0x2340000, 0x40000, 1},
        {23, "cistop", 0x0, 0x20000, 1},
        {24, "cis", 0x20000, 0x20000, 1},
    };
    const PartitionTable& table = *registry[0].Table;
    std::array<bool, kPartEntryCount> isNamed{};
    for (const Named& n : named) {
        isNamed[n.Entry] = true;
        const PartitionEntry& e = table.Entries[n.Entry];
        SCOPED_TRACE(n.Name);
        EXPECT_EQ(FieldText(e.Name), n.Name);
        EXPECT_EQ(e.Offset, n.Offset);
        EXPECT_EQ(e.Size, n.Size);
        // All named entries share one erase size, 128 KiB, and every offset and size listed above
        // is a multiple of it.
        EXPECT_EQ(e.EraseSize, 0x20000u);
        EXPECT_EQ(e.Flag, n.Flag);
        // Names are NUL-padded to the end of the field.
        EXPECT_EQ(e.Name.back(), '\0');
    }
    const PartitionEntry zero{};
    for (size_t i = 0; i < kPartEntryCount; ++i) {
        if (!isNamed[i]) {
            const PartitionEntry& e = table.Entries[i];
            // Compares the whole name field, so stray bytes after a leading NUL are caught as
            // well.
            EXPECT_EQ(std::memcmp(&e.Name, &zero.Name, sizeof zero.Name), 0) << i;
            // The OR is zero only when all four numbers are zero.
            EXPECT_EQ(e.Offset | e.Size | e.EraseSize | e.Flag, 0u) << i;
        }
    }
}

// Runs selection without naming a board or key and expects row 9 of the table above, joined to the
// registry's only table.
TEST(SelectLayout, BuildLayoutIsNineWithTheTableBound) {
    const PartitionLayout* out = nullptr;
    ASSERT_EQ(UPDATE_SelectLayout(&out), 0);
    ASSERT_NE(out, nullptr);
    // The caller gets a pointer to the shared active record, not a copy of its own.
    EXPECT_EQ(ActiveLayout(), out);
    EXPECT_EQ(out->FlashKind, kFlashNand);
    EXPECT_EQ(out->SupportedTypes, 0xDFu);
    // Compares addresses: the layout must point at the registry's table itself. The size lookups
    // below go through this pointer.
    ASSERT_EQ(out->Table, PartitionTableRegistry()[0].Table);
    EXPECT_EQ(LayoutPartEntry(*out, kEntryUboot).Size, 0x180000u);
    EXPECT_EQ(LayoutPartEntry(*out, kEntryProgram).Size, 0x5C80000u);
    EXPECT_STREQ(out->Slots[kSlotUboot].Device, "/dev/mtd1");
    EXPECT_EQ(out->Slots[kSlotUboot].SubImageIndex, 0u);
    EXPECT_STREQ(out->Slots[kSlotConfig].Device, "/dev/mtd3");
    EXPECT_EQ(out->Slots[kSlotConfig].SubImageIndex, 2u);
    EXPECT_STREQ(out->Slots[kSlotKernel].Device, "/dev/mtd4");
    EXPECT_EQ(out->Slots[kSlotKernel].SubImageIndex, 3u);
    EXPECT_STREQ(out->Slots[kSlotProgram].Device, "/dev/mtd5");
    EXPECT_EQ(out->Slots[kSlotProgram].SubImageIndex, 4u);
    // The tool and custom images have no slot checked here; their indexes are counted from the
    // program's. With the program at 4, the offsets must be 4 for the tool and 6 for custom.
    EXPECT_EQ(out->Slots[kSlotProgram].SubImageIndex + kToolIndexAfterProgram, 8u);
    EXPECT_EQ(out->Slots[kSlotProgram].SubImageIndex + kCustomIndexAfterProgram, 10u);
    // The built-in data itself stays unbound.
    EXPECT_EQ(BuiltInLayouts()[9].Layout.Table, nullptr);
    // Selecting again gives the same record.
    const PartitionLayout* again = nullptr;
    ASSERT_EQ(UPDATE_SelectLayout(&again), 0);
    // The address must not change, so a pointer kept from an earlier selection still refers to the
    // active layout.
    EXPECT_EQ(again, out);
}

// Arguments are board index, table key and the record to fill. The cases are an unregistered key,
// the key of the empty entries, and board 19, one past the last layout.
TEST(SelectLayout, UnknownKeyOrBoardIsRefusedAndLeavesTheRecord) {
    PartitionLayout out{};
    // An arbitrary marker: if a refused call wrote to the record, this value would be lost.
    out.FlashKind = 77;
    EXPECT_EQ(SelectLayoutFor(9, 16, out), -1);
    EXPECT_EQ(SelectLayoutFor(9, 0, out), -1);  // empty registry entries have key 0
    EXPECT_EQ(SelectLayoutFor(19, 17, out), -1);
    EXPECT_EQ(out.FlashKind, 77u);
    EXPECT_EQ(out.Table, nullptr);

    // The same record is then filled by a valid pair. Key 17 works with board 11 as it does with
    // board 9, so the table is chosen independently of the board.
    ASSERT_EQ(SelectLayoutFor(11, 17, out), 0);
    EXPECT_EQ(out.FlashKind, kFlashEmmc);
    EXPECT_STREQ(out.Slots[kSlotKernel].Device, "/dev/mmcblk0p7");
    EXPECT_NE(out.Table, nullptr);
}

// Uses a local record, so the result does not depend on which layout is active.
TEST(SelectLayout, SlotDeviceComparison) {
    PartitionLayout l9{};
    ASSERT_EQ(SelectLayoutFor(9, 17, l9), 0);
    EXPECT_TRUE(IsSlotDevice(l9, kSlotProgram, "/dev/mtd5"));
    // The whole path must match: neither a longer path that starts with the device nor a shorter
    // prefix of it counts.
    EXPECT_FALSE(IsSlotDevice(l9, kSlotProgram, "/dev/mtd50"));
    EXPECT_FALSE(IsSlotDevice(l9, kSlotProgram, "/dev/mtd"));
    EXPECT_FALSE(IsSlotDevice(l9, kSlotKernel, "/dev/mtd5"));
    // A slot without a device matches nothing, not even an empty text.
    EXPECT_FALSE(IsSlotDevice(l9, kSlotActivex, ""));
    // No slot of layout 9 uses /dev/mtd6, although other boards do.
    EXPECT_FALSE(IsSlotDevice(l9, kSlotActivex, "/dev/mtd6"));
    EXPECT_FALSE(IsSlotDevice(l9, kSlotTvconfig, ""));
    EXPECT_FALSE(IsSlotDevice(l9, kSlotProgram, nullptr));
    // kSlotCount is one past the last slot, so it must be refused even though the path belongs to
    // a real slot.
    EXPECT_FALSE(IsSlotDevice(l9, kSlotCount, "/dev/mtd5"));
    // Entries out of range or without a table read as zero.
    EXPECT_EQ(LayoutPartEntry(l9, kPartEntryCount).Size, 0u);
    // The entry index is valid here, but the built-in layout has no table bound, so the size reads
    // as 0 instead of the 0x180000 seen after selection.
    EXPECT_EQ(LayoutPartEntry(BuiltInLayouts()[9].Layout, kEntryUboot).Size, 0u);
}

}  // namespace
