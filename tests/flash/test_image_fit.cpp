// The rules a writer refuses an image by, at their edges: exactly full,
// one byte or one record over, geometry the device could not tell.
#include <gtest/gtest.h>

#include "flash/image_fit.h"
#include "flash/layout.h"

namespace {

// The loop at the end makes one CheckImageFit call per row. A wrong answer prints the row's text
// and does not stop the loop, so a single run shows all rows that fail.
TEST(ImageFit, RulesAtTheirEdges) {
    WriteRoom nand;
    // The smaller of the two sizes is the limit: 0x20000 bytes fit and 0x20001 do not, though
    // 0x40000 would hold both.
    nand.PartSize = 0x40000;
    nand.DeviceSize = 0x20000;  // the device is smaller than the layout says
    nand.PageSize = 2048;
    nand.SpareSize = 64;
    WriteRoom unknown;  // MEMGETINFO failed: only the layout's size
    unknown.PartSize = 0x20000;
    WriteRoom nor;
    nor.PartSize = 0x10000;
    // The place on the chip counts as well as the length: 0xF0000 + 0x10000 ends exactly at
    // 0x100000 and fits, while a start at 0xF0001 ends one byte past the chip.
    nor.ChipSize = 0x100000;
    // A copy, so the nand rows stay without a source limit. Here offset plus length is held to
    // 5000: 4000 + 1000 fits, 4000 + 1001 does not.
    WriteRoom source = nand;
    source.SourceSize = 5000;
    // 64 pages, each 2048 + 64 = 2112 bytes in the image. The full image of 135168 bytes is longer
    // than the 131072-byte device and still fits, because spare bytes take no room from the data.
    // 2048 * 4 = 8192 is no multiple of 2112.
    const uint64_t pages = 0x20000 / 2048;
    const struct {
        const char* what;
        WriteForm form;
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
        {"spare, empty", WriteForm::NandWithSpare, nand, 0, 0, 0, FitRule::Fits},
        {"nor, full", WriteForm::Nor, nor, 0, 0x10000, 0xF0000, FitRule::Fits},
        {"nor, a byte more", WriteForm::Nor, nor, 0, 0x10001, 0, FitRule::LargerThanPartition},
        {"nor, past the chip", WriteForm::Nor, nor, 0, 0x10000, 0xF0001, FitRule::BeyondChip},
        {"emmc, a byte more", WriteForm::Emmc, unknown, 0, 0x20001, 0,
         FitRule::LargerThanPartition},
        {"range past its source", WriteForm::NandPad, source, 4000, 1001, 0, FitRule::BeyondSource},
        {"range to its source's end", WriteForm::NandPad, source, 4000, 1000, 0, FitRule::Fits},
        {"nothing written", WriteForm::None, nand, 0, 0xFFFFFFFF, 0, FitRule::Fits},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckImageFit(c.form, c.room, c.offset, c.length, c.flash), c.rule) << c.what;
    }
}

// The form follows the writer's choice by flash kind, role and root.
TEST(ImageFit, FormsFollowTheWritersChoice) {
    PartitionLayout nand{};
    ASSERT_EQ(SelectLayoutFor(9, 17, nand), 0);
    // The same partition gives two answers: the root kind decides whether its image carries spare
    // bytes.
    EXPECT_EQ(PackageWriteForm(nand, "/dev/mtd5", kFlashNand, RootKind::Yaffs2),
              WriteForm::NandWithSpare);
    EXPECT_EQ(PackageWriteForm(nand, "/dev/mtd5", kFlashNand, RootKind::Ubi), WriteForm::NandPad);
    EXPECT_EQ(PackageWriteForm(nand, "/dev/mtd4", kFlashNand, RootKind::Yaffs2),
              WriteForm::NandPad);
    EXPECT_EQ(PackageWriteForm(nand, "/dev/mtd3", kFlashNand, RootKind::Yaffs2), WriteForm::None);
    EXPECT_EQ(FileWriteForm(nand, "/dev/mtd5", kFlashNand), WriteForm::NandWithSpare);
    // Flash kind comes before role and root: on NOR and eMMC the same partition and root no longer
    // give a NAND form.
    EXPECT_EQ(PackageWriteForm(nand, "/dev/mtd4", kFlashNor, RootKind::Yaffs2), WriteForm::Nor);
    EXPECT_EQ(PackageWriteForm(nand, "/dev/mtd4", kFlashEmmc, RootKind::Yaffs2), WriteForm::Emmc);
    EXPECT_STREQ(FitRuleText(FitRule::NotWholePagesWithSpare),
                 "not a whole number of pages with their spare bytes");
}

}  // namespace
