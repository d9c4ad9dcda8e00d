// The device capability file's language settings, read from the input's
// bytes as the XML document.
#include "custom/language.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) {
        return 0;
    }
    const fuzz::MemFile file(fuzz::Bytes(data, size));
    SupportMask mask{};
    uint8_t language = 0;
    const int rc = ReadLanguageSettingsFrom(file.path(), mask, language);
    FUZZ_CHECK(rc == 0 || rc == -1);
    if (rc == 0) {
        // Only a supported language is handed out.
        FUZZ_CHECK(language < 128);
        FUZZ_CHECK((mask.Words[language / 32] >> (language % 32) & 1U) != 0);
    }
    return 0;
}
