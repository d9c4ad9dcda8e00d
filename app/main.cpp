// Process entry of the multi-call binary.
#include <sys/stat.h>

#include "app/update.h"

int main(int argc, char** argv) {
    // Nothing this process or its children make is open to other users
    // unless it is given that mode on purpose.
    umask(077);
    // The exit status is the flow's result modulo 256 (-1 ends as 255).
    return UpdateMain(argc, argv) & 0xff;
}
