#include "custom/language.h"

#include "runtime/log.h"

static constexpr char kLogModule[] = "language";

int UPDATE_ReadLanguageSettings(SupportMask& mask, uint8_t& language) {
    mask = {};
    language = 255;
    LOG_LINE("UPDATE_ReadLanguageSettings: not built yet.");
    return -1;
}

int UPDATE_ConfigureDefaultLanguage() {
    LOG_LINE("UPDATE_ConfigureDefaultLanguage: not built yet.");
    return -1;
}
