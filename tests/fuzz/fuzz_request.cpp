// The update command line: parser, address check, package paths, the words
// builders and the start lines. Input: one word per line.
#include <array>

#include "app/request.h"
#include "flash/layout.h"
#include "package/format.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

// A word list stays within its text, and lists back the words it counts.
void CheckWords(const WordList& list) {
    FUZZ_CHECK(list.Used <= list.Text.size());
    FUZZ_CHECK(ListWords(list).size() == list.Count);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The image words are masked with the active layout's supported types.
    return UPDATE_SelectLayout() == 0 ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) {
        return 0;  // far beyond any command line
    }
    fuzz::Argv args("update", fuzz::Split(fuzz::Bytes(data, size), '\n'));
    UpdateRequest req;
    WordList unknown{};
    const int rc = ParseRequest(args.argc(), args.argv(), req, unknown);
    FUZZ_CHECK(rc == 0 || rc == -1);
    CheckWords(unknown);
    FUZZ_CHECK(fuzz::Terminated(req.Remote) && fuzz::Terminated(req.User) &&
               fuzz::Terminated(req.Password) && fuzz::Terminated(req.Path) &&
               fuzz::Terminated(req.CloudUrl));
    // An image word adds only the board's supported types, plus the stage bit.
    FUZZ_CHECK((req.UpdateType & ~(BoardSupportedTypes() | kTypeFirstStage)) == 0);

    const int remote_rc = CheckRemote(req);
    FUZZ_CHECK(remote_rc == 0 || remote_rc == -1);
    const int ip_rc = CheckIpAddress(req.Remote.data());
    FUZZ_CHECK(ip_rc == 0 || ip_rc == -1);

    std::array<char, kRequestTextSize> remote_name{};
    std::array<char, kRequestTextSize> local_path{};
    if (BuildPackagePaths(req, remote_name, local_path) == 0) {
        FUZZ_CHECK(fuzz::Terminated(remote_name) && fuzz::Terminated(local_path));
        std::array<char, kBinDirSize> bin_dir{};
        if (UPDATE_GetBinDir(local_path.data(), bin_dir) == 0) {
            FUZZ_CHECK(fuzz::Terminated(bin_dir));
        }
    }

    WordList relaunch{};
    const int words_rc = BuildRelaunchWords(req, unknown, relaunch);
    FUZZ_CHECK(words_rc == 0 || (words_rc == -1 && relaunch.Overflow != 0));
    CheckWords(relaunch);

    std::array<char, kRequestTextSize> text{};
    AppendTypeWord(req.UpdateType, 0, text);
    AppendForceWait(req.ForceFlag, req.RebootFlag, text);
    FUZZ_CHECK(fuzz::Terminated(text));

    LogStart(args.argc(), args.argv(), req);
    return 0;
}
