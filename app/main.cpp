// Process entry: selects the board layout and dispatches by the first word.
#include <cstdio>

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    std::puts("update: not built yet");
    return 255;
}
