// The device's version file and the update record file, read from the
// input's bytes: the reader, the build-date suffix, counting and trimming.
#include <string>

#include "policy/version_file.h"
#include "tests/fuzz/fuzz_support.h"

// Hands the same bytes to the version reader and to the record counter and trimmer, and aborts
// when a property breaks. Any content must be readable, so both the read and the count have to
// return 0. Trimming comes last because it may change the file.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) {
        return 0;
    }
    const fuzz::MemFile file(fuzz::Bytes(data, size));

    DeviceVersions v;
    PresetDeviceVersions(v, "Unknown");
    FUZZ_CHECK(UPDATE_ReadVersionFileAt(file.path(), v) == 0);
    FUZZ_CHECK(fuzz::Terminated(v.PubVersion) && fuzz::Terminated(v.NewVersion) &&
               fuzz::Terminated(v.InnerVersion) && fuzz::Terminated(v.BuildDate) &&
               fuzz::Terminated(v.BuildTime));
    const size_t before = FieldText(v.NewVersion).size();
    UPDATE_AppendBuildDateSuffix(FieldText(v.BuildDate), v.NewVersion);
    FUZZ_CHECK(fuzz::Terminated(v.NewVersion));
    // The suffix may add at most 9 characters: a text of 10 may grow to 19.
    FUZZ_CHECK(FieldText(v.NewVersion).size() <= before + 9);

    int count = -1;
    FUZZ_CHECK(UPDATE_CountUpdateRecords(file.path(), count) == 0 && count >= 0);
    if (UPDATE_TrimUpdateRecords(file.path(), count) == 0) {
        int after = -1;
        FUZZ_CHECK(UPDATE_CountUpdateRecords(file.path(), after) == 0);
        // Trimming may shorten the file or leave its size, but not lengthen it.
        FUZZ_CHECK(file.Size() <= size);
    }
    return 0;
}
