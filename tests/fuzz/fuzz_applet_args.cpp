// The option parsing of the aes_decrypt and flashcp applets. Input: a byte
// choosing the applet, then one word per line. Nothing is opened.
#include <climits>
#include <cstdint>

#include "flash/flashcp.h"
#include "package/aes_decrypt.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 4096) {
        return 0;
    }
    const auto words = fuzz::Split(fuzz::Bytes(data + 1, size - 1), '\n');
    if ((data[0] & 1) == 0) {
        fuzz::Argv args("aes_decrypt", words);
        DecodePara para;
        DecodeRegion region;
        if (ParseAesDecryptArgs(args.argc(), args.argv(), para, region) == 0) {
            FUZZ_CHECK(para.KeyFile != nullptr);
            FUZZ_CHECK(fuzz::Terminated(para.File));
            FUZZ_CHECK(region.KeyOffset >= 0 && region.Start >= 0 && region.Length >= 0);
            FUZZ_CHECK(region.Stride >= 0 && region.Stride <= UINT32_MAX);
            // The applet works on [Start, Start + Length): the end must exist.
            FUZZ_CHECK(region.Length <= INT64_MAX - region.Start);
        }
    } else {
        fuzz::Argv args("flashcp", words);
        CopyOptions opt;
        if (ParseFlashcpOptions(args.argc(), args.argv(), opt) == 0) {
            FUZZ_CHECK(opt.File != nullptr && opt.Device != nullptr);
        }
    }
    return 0;
}
