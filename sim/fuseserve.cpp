#include "sim/fuseserve.h"

#include <string>

namespace devsim {

bool ServeFuse(const fuse_operations& ops, const char* name, int fuseFd) {
    std::string arg0 = name;
    char* argv[] = {arg0.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    fuse* f = fuse_new(&args, &ops, sizeof ops, nullptr);
    // libfuse takes "/dev/fd/N" as the descriptor of a mount made already.
    const std::string mountpoint = "/dev/fd/" + std::to_string(fuseFd);
    if (f == nullptr || fuse_mount(f, mountpoint.c_str()) != 0) {
        return false;
    }
    fuse_loop(f);
    return true;
}

}  // namespace devsim
