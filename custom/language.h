#pragma once
// The device's default and supported languages, read from its capability
// file and loaded into the device as configuration information.

#include <array>
#include <cstdint>

// A set of 128 language numbers: language n is supported when bit (n mod 32)
// of word (n div 32) is set.
struct SupportMask {
    std::array<uint32_t, 4> Words{};
};

// Reads "/var/devcap/devcap.xml": the supported languages and the current
// one, which must be among them. 0, or -1 when they cannot be had.
int UPDATE_ReadLanguageSettings(SupportMask& mask, uint8_t& language);
// The same from a capability file at path.
int ReadLanguageSettingsFrom(const char* path, SupportMask& mask, uint8_t& language);

// Writes the language configuration "/tmp/cfginfo.txt", loads it and removes
// it again. The removal's status once written; -1 when the settings cannot
// be read; 0 when the file cannot be created.
int UPDATE_ConfigureDefaultLanguage();
