// Placeholder until the version display is built.
#include "app/version_display.h"

#include <cstdio>

int ShowVersion(int kind) {
    (void)kind;
    std::puts("Inerversion: Unknown");
    return 0;
}
