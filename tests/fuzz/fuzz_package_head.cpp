// The package head: the sub-image table, copying a sub-image out, and the
// version text split into its fields. Input: a package file.
#include <array>
#include <cstring>

#include "package/format.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 3 * kPackageHeadSize) {
        return 0;  // the head and a little payload are all that is parsed
    }
    const fuzz::MemFile package(fuzz::Bytes(data, size));

    const SubImageTable table = UPDATE_GetSubImageTable(package.path());
    if (table) {
        FUZZ_CHECK(table.SubImageCount > 0);
        FUZZ_CHECK(table.Entry(table.SubImageCount).FileLength == 0);
        const SubImageEntry& first = table.Entry(0);
        // The copy holds the entry's range as far as the file reaches.
        const fuzz::MemFile out("");
        if (UPDATE_UnpackSubImage(package.path(), first.FileOffset, first.FileLength, out.path()) ==
            0) {
            const size_t available = first.FileOffset < size ? size - first.FileOffset : 0;
            FUZZ_CHECK(out.Size() == std::min<size_t>(first.FileLength, available));
        }
    }

    std::array<char, kVersionTextSize> text{};
    std::memcpy(text.data(), data, std::min(size, text.size()));
    const VersionFields fields = SplitVersionText(text);
    FUZZ_CHECK(fields.FieldCount >= 1 && fields.FieldCount <= 6);
    FUZZ_CHECK(fuzz::Terminated(fields.InnerVersion) && fuzz::Terminated(fields.Field1) &&
               fuzz::Terminated(fields.PubVersion) && fuzz::Terminated(fields.HeadCrcText) &&
               fuzz::Terminated(fields.Field4) && fuzz::Terminated(fields.EncryptFlag));
    FUZZ_CHECK(fields.HeadCrc == ParseHeadCrc(FieldText(fields.HeadCrcText)));
    const auto key = BuildKeyText(fields);
    FUZZ_CHECK(fuzz::Terminated(key));
    (void)IsEncryptFlag(FieldText(fields.EncryptFlag));
    return 0;
}
