// The boot environment decision and the environment geometry. Input: NUL-
// separated device inner version, package public version, board type and
// u-boot revision text.
#include "bootenv/update_nvram.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 2048) {
        return 0;
    }
    const auto pieces = fuzz::Split(fuzz::Bytes(data, size), '\0');
    const std::string image_pub = fuzz::Piece(pieces, 1);
    const int needed = EnvUpdateNeededFor(fuzz::Piece(pieces, 0), image_pub, fuzz::Piece(pieces, 2),
                                          fuzz::Piece(pieces, 3));
    FUZZ_CHECK(needed == 0 || needed == 1);
    const EnvGeometry g = EnvGeometryFor(image_pub);
    FUZZ_CHECK((g.Size == 0x20000 && g.Span == 0x1fffc) ||
               (g.Size == 0x80000 && g.Span == 0x7fffc));
    return 0;
}
