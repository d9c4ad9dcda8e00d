// The rules a writer refuses an image by, at their edges: exactly full,
// one byte or one record over, geometry the device could not tell.
#include <gtest/gtest.h>

#include "flash/image_fit.h"
#include "flash/layout.h"

namespace {

// Each row hands CheckImageFit a form, a room, a source offset, a length and a flash address.
// Where an image breaks two rules at once, the expected value also fixes which rule is reported
// first.
TEST(ImageFit, RulesAtTheirEdges) {
    WriteRoom nand;
    nand.PartSize = 0x40000;
    // With half the layout's size, 0x20001 bytes still fit PartSize but are refused, so a known
    // device size takes the place of the layout's.
    nand.DeviceSize = 0x20000;  // the device is smaller than the layout says
    nand.PageSize = 2048;
    nand.SpareSize = 64;
    // PageSize keeps its default here, so a 1000-byte image with spare bytes cannot be tested for
    // whole pages and passes.
    WriteRoom unknown;  // MEMGETINFO failed: only the layout's size
    unknown.PartSize = 0x20000;
    WriteRoom nor;
    nor.PartSize = 0x10000;
    // The chip ends at 0x100000: 0x10000 bytes at 0xF0000 end exactly there, while at 0xF0001 they
    // end one byte past it.
    nor.ChipSize = 0x100000;
    WriteRoom larger = nand;  // the device is larger than the layout says
    larger.DeviceSize = 0x60000;
    // The window runs from 0x40000 up to 0x48000, so 0x8000 bytes at 0x40001 end one byte outside.
    // A 0x10000-byte image breaks the window and the size rule, and the size rule is the one
    // reported.
    WriteRoom window = nor;  // a window of 0x8000 at 0x40000
    window.DeviceSize = 0x8000;
    window.WindowKnown = true;
    window.WindowOffset = 0x40000;
    // Lengths from 0x100001 to 0x180000 fit the partition but not the single whole block. At
    // 0x180001 both rules are broken and LargerThanPartition comes first.
    WriteRoom mib;  // dd copies one whole block of 1.5 MiB
    mib.PartSize = 0x180000;
    WriteRoom source = nand;
    // The range must end within the source: 4000 + 1000 is exactly 5000 and fits, 4000 + 1001 is
    // one byte too far.
    source.SourceSize = 5000;
    // This gives 64 pages. With spare bytes a record is 2048 + 64 = 2112 bytes, so a full image
    // has 135168 bytes, more than the 131072 of DeviceSize; the limit therefore has to be counted
    // in records.
    const uint64_t pages = 0x20000 / 2048;
    const struct {
        const char* what;
        WriteForm form;
        // A reference to one of the rooms above, so those must stay alive and unchanged until the
        // loop ends.
        const WriteRoom& room;
        uint64_t offset, length, flash;
        FitRule rule;
    } cases[] = {
        {"padded, full", WriteForm::NandPad, nand, 0, 0x20000, 0, FitRule::Fits},
        {"padded, a page more", WriteForm::NandPad, nand, 0, 0x20001, 0,
         FitRule::LargerThanPartition},
        {"padded, size unknown", WriteForm::NandPad, unknown, 0, 0x20000, 0, FitRule::Fits},
        {"spare, full", WriteForm::NandWithSpare, nand, 0, pages * 2112, 0, FitRule::Fits},
        {"spare, a record more", WriteForm::NandWithSpare, nand, 0, (pages + 1) * 2112, 0,
         FitRule::LargerThanPartition},
        {"spare, without its spare bytes", WriteForm::NandWithSpare, nand, 0, 2048 * 4, 0,
         FitRule::NotWholePagesWithSpare},
        {"spare, page size unknown", WriteForm::NandWithSpare, unknown, 0, 1000, 0, FitRule::Fits},
        {"spare, empty", WriteForm::NandWithSpare, nand, 0, 0, 0, FitRule::Empty},
        {"padded, device larger than the layout", WriteForm::NandPad, larger, 0, 0x40001, 0,
         FitRule::Fits},
        {"padded, device larger, full", WriteForm::NandPad, larger, 0, 0x60001, 0,
         FitRule::LargerThanPartition},
        {"nor, full", WriteForm::Nor, nor, 0, 0x10000, 0xF0000, FitRule::Fits},
        {"nor, a byte more", WriteForm::Nor, nor, 0, 0x10001, 0, FitRule::LargerThanPartition},
        {"nor, past the chip", WriteForm::Nor, nor, 0, 0x10000, 0xF0001, FitRule::BeyondChip},
        {"nor, empty", WriteForm::Nor, nor, 0, 0, 0, FitRule::Empty},
        {"nor, its window full", WriteForm::Nor, window, 0, 0x8000, 0x40000, FitRule::Fits},
        {"nor, past its window", WriteForm::Nor, window, 0, 0x8000, 0x40001,
         FitRule::OutsideWindow},
        {"nor, before its window", WriteForm::Nor, window, 0, 0x100, 0x3FFFF,
         FitRule::OutsideWindow},
        {"nor, the window's device smaller than the layout", WriteForm::Nor, window, 0, 0x10000,
         0x40000, FitRule::LargerThanPartition},
        {"emmc, a byte more", WriteForm::Emmc, mib, 0, 0x180001, 0, FitRule::LargerThanPartition},
        {"emmc, the whole blocks", WriteForm::Emmc, mib, 0, 0x100000, 0, FitRule::Fits},
        {"emmc, past the whole blocks", WriteForm::Emmc, mib, 0, 0x100001, 0,
         FitRule::BeyondDdBlocks},
        {"emmc, smaller than a block", WriteForm::Emmc, unknown, 0, 0x100, 0,
         FitRule::BeyondDdBlocks},
        {"mmcwrite, full", WriteForm::MmcWrite, mib, 0, 0x180000, 0, FitRule::Fits},
        {"mmcwrite, a byte more", WriteForm::MmcWrite, mib, 0, 0x180001, 0,
         FitRule::LargerThanPartition},
        {"range past its source", WriteForm::NandPad, source, 4000, 1001, 0, FitRule::BeyondSource},
        {"range to its source's end", WriteForm::NandPad, source, 4000, 1000, 0, FitRule::Fits},
        {"nothing written", WriteForm::None, nand, 0, 0xFFFFFFFF, 0, FitRule::Fits},
    };
    for (const auto& c : cases) {
        // EXPECT lets the remaining rows run after a mismatch, and the row's text tells which one
        // failed.
        EXPECT_EQ(CheckImageFit(c.form, c.room, c.offset, c.length, c.flash), c.rule) << c.what;
    }
}

// The form follows the writer's choice by flash kind, role and root.
TEST(ImageFit, FormsFollowTheWritersChoice) {
    PartitionLayout nand{};
    ASSERT_EQ(SelectLayoutFor(9, 17, nand), 0);
    // On NAND the root kind decides for this partition: Yaffs2 takes an image with spare bytes,
    // Ubi a padded one. The next partitions checked show that Yaffs2 alone is not enough.
    EXPECT_EQ(PackageWriteForm(nand, "/dev/mtd5", kFlashNand, RootKind::Yaffs2),
              WriteForm::NandWithSpare);
    EXPECT_EQ(PackageWriteForm(nand, "/dev/mtd5", kFlashNand, RootKind::Ubi), WriteForm::NandPad);
    EXPECT_EQ(PackageWriteForm(nand, "/dev/mtd4", kFlashNand, RootKind::Yaffs2),
              WriteForm::NandPad);
    EXPECT_EQ(PackageWriteForm(nand, "/dev/mtd3", kFlashNand, RootKind::Yaffs2), WriteForm::None);
    // FileWriteForm is given no root kind, yet picks the spare form for this partition.
    EXPECT_EQ(FileWriteForm(nand, "/dev/mtd5", kFlashNand), WriteForm::NandWithSpare);
    // The layout is still the NAND one; the flash kind passed in decides the form.
    EXPECT_EQ(PackageWriteForm(nand, "/dev/mtd4", kFlashNor, RootKind::Yaffs2), WriteForm::Nor);
    EXPECT_EQ(PackageWriteForm(nand, "/dev/mtd4", kFlashEmmc, RootKind::Yaffs2), WriteForm::Emmc);
    EXPECT_EQ(FileWriteForm(nand, "/dev/mtd4", kFlashEmmc), WriteForm::Emmc);
    // On eMMC the file writer's form depends on the partition, dd for one and mmcwrite for the
    // other.
    EXPECT_EQ(FileWriteForm(nand, "/dev/mtd7", kFlashEmmc), WriteForm::MmcWrite);
    EXPECT_STREQ(FitRuleText(FitRule::NotWholePagesWithSpare),
                 "not a whole number of pages with their spare bytes");
}

}  // namespace
