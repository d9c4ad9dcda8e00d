// pkgtool: makes, shows and checks update packages on the build host.
#include <cstdio>
#include <string_view>

#include "tools/pkgtool/command_line.h"
#include "tools/pkgtool/commands.h"

// Picks the command by its first word and passes argc and argv on unshifted, so a command's own
// words start at argv[2]. Its return value becomes the exit status.
int main(int argc, char** argv) {
    if (argc < 2) {
        return PkgRefuse("no command given");
    }
    const std::string_view command(argv[1]);
    if (PkgIsHelp(command) || command == "help") {
        // \"help sign\" passes \"sign\" as the topic; without a second word the topic is empty.
        return PkgHelp(argc > 2 ? argv[2] : "");
    }
    if (command == "--version") {
        std::printf("pkgtool %s\n", PKGTOOL_VERSION);
        return 0;
    }
    if (command == "keygen") {
        return PkgKeygenMain(argc, argv);
    }
    if (command == "build") {
        return PkgBuildMain(argc, argv);
    }
    if (command == "info" || command == "verify") {
        // Both commands share one path, and the flag marks verify.
        return PkgExamineMain(argc, argv, command == "verify");
    }
    if (command == "sign") {
        return PkgSignMain(argc, argv);
    }
    if (command == "layouts") {
        return PkgLayoutsMain(argc, argv);
    }
    if (command == "rehearse") {
        return PkgRehearseMain(argc, argv);
    }
    return PkgRefuse("unknown command ", command);
}
