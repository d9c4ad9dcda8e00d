#include "custom/custom.h"

#include "runtime/log.h"

static constexpr char kLogModule[] = "custom";

int UPDATE_LoadCustom(const char* path) {
    LOG_LINE("UPDATE_LoadCustom %s: not built yet.", path ? path : "");
    return -1;
}

int UPDATE_LoadCfgInfo(const char* path) {
    LOG_LINE("UPDATE_LoadCfgInfo %s: not built yet.", path ? path : "");
    return -1;
}
