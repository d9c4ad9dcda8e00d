// Process entry of the multi-call binary.
#include "app/update.h"

int main(int argc, char** argv) {
    // The exit status is the flow's result modulo 256 (-1 ends as 255).
    return UpdateMain(argc, argv) & 0xff;
}
