#pragma once
// pkgtool's command line, as every command reads it: the usage, each
// command's help, and a walk over its "--option value" words.

#include <cstdio>
#include <string_view>

// The usage on standard error; exit status 2.
int PkgUsage();
// A command line refused: what is wrong, then the usage; exit status 2.
int PkgRefuse(const char* what, std::string_view word = {});
bool PkgIsHelp(std::string_view word);
// "pkgtool COMMAND --help": the command's options, or the usage for none;
// exit status 0.
int PkgHelp(std::string_view command = {});

// A whole decimal number up to max.
bool PkgParseNumber(const char* text, unsigned long max, unsigned long& out);

// Walks "--option value" pairs; Next() yields the option, Value() its word.
class PkgArgs {
  public:
    PkgArgs(int argc, char** argv) : argc_(argc), argv_(argv) {}
    bool Next(std::string_view& option) {
        if (pos_ >= argc_) {
            return false;
        }
        option = argv_[pos_++];
        return true;
    }
    const char* Value(std::string_view option) {
        if (pos_ >= argc_) {
            std::fprintf(stderr, "pkgtool: %.*s needs a value\n", static_cast<int>(option.size()),
                         option.data());
            PkgUsage();
            return nullptr;
        }
        return argv_[pos_++];
    }

  private:
    int argc_;
    char** argv_;
    int pos_ = 2;
};
