// Placeholder until the applet is built.
#include <cstdio>

#include "app/applets.h"

int FlashcpMain(int argc, char** argv) {
    (void)argc;
    std::fprintf(stderr, "%s: not built yet\n", argv[0]);
    return 1;
}
