// The event record /sim/events (with the instants of /sim/events.times when
// a board asks for them), the event text of signals and bytes, and the files
// whose writes are recorded.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>

#include "sim/board.h"
#include "sim/board_text.h"

namespace devsim {

// Appends a line to the event record, and a copy stamped with the time to the times file when that
// is wanted, each through a kept descriptor or one opened for this write. Event adds the newline
// itself. It creates neither file, so without a record file or kept descriptor the event is
// dropped silently. The other functions turn signals, numbers and bytes into event text, and read
// the list of recorded paths.
void Event(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    // A board that asks for it gets each event's instant too (seconds of
    // the monotonic clock), for a run's timeline.
    const int keptTimes = KeptEventTimesDescriptor();
    // Three cases: kNoEventTimes skips the stamp, a descriptor is used as it is, and another
    // negative value means looking for the file on each event.
    if (keptTimes != kNoEventTimes && (keptTimes >= 0 || access(kEventTimesFile, F_OK) == 0)) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        char stamp[32];
        const int n = std::snprintf(stamp, sizeof stamp, "%lld.%09ld ",
                                    static_cast<long long>(now.tv_sec), now.tv_nsec);
        const std::string timed = std::string(stamp, n > 0 ? static_cast<size_t>(n) : 0) + text;
        const int fd =
            keptTimes >= 0 ? keptTimes : open(kEventTimesFile, O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
            (void)RawWrite(fd, timed.data(), timed.size());
            // A kept descriptor stays open for later events.
            if (fd != keptTimes) {
                close(fd);
            }
        }
    }
    const int kept = KeptEventsDescriptor();
    if (kept >= 0) {
        (void)RawWrite(kept, text.data(), text.size());
        return;
    }
    const int fd = open(kEventsFile, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    (void)RawWrite(fd, text.data(), text.size());
    close(fd);
}

const char* InitSignalEvent(int sig) {
    switch (sig) {
        case SIGTERM:
            return "sigterm pid1";
        case SIGINT:
            return "sigint pid1";
        case SIGHUP:
            return "sighup pid1";
        case SIGQUIT:
            return "sigquit pid1";
        case SIGUSR1:
            return "sigusr1 pid1";
        case SIGUSR2:
            return "sigusr2 pid1";
        case SIGPWR:
            return "sigpwr pid1";
        default:
            return nullptr;
    }
}

std::string Hex(uint64_t value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(value));
    return buf;
}

std::string EventText(std::string_view bytes) {
    // Drops one newline at most: "ab\n\n" becomes ab\x0a.
    if (!bytes.empty() && bytes.back() == '\n') {
        bytes.remove_suffix(1);
    }
    std::string out;
    for (char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        // The backslash is escaped too, as \x5c, so a literal "\x0a" in the input can't be
        // confused with a newline byte.
        if (u >= 0x20 && u < 0x7f && c != '\\') {
            out.push_back(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", u);
            out += buf;
        }
    }
    return out;
}

std::vector<std::string> RecordedFiles() {
    std::vector<std::string> paths;
    std::string text;
    if (ReadFileText(kRecordFile, text)) {
        ForEachLine(text, [&](std::string_view line, size_t, size_t) {
            const auto words = Words(line);
            if (words.size() == 1) {
                // Copies the word, since its view points into text, which ends with this function.
                paths.emplace_back(words[0]);
            }
        });
    }
    return paths;
}

}  // namespace devsim
