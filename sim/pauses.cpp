// The tool's pauses as /sim/pauses makes them: real, instant, following the
// board's work, or held until a test lets them pass.
#include "sim/pauses.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <string>

#include "sim/board.h"
#include "sim/board_text.h"

namespace devsim {

PauseKind PauseFor(unsigned seconds) {
    std::string text;
    if (!ReadFileText(kPausesFile, text)) {
        return PauseKind::Real;
    }
    bool instant = false;
    bool follow = false;
    bool real = false;
    const std::string length = std::to_string(seconds);
    ForEachLine(text, [&](std::string_view line, size_t, size_t) {
        const auto words = Words(line);
        if (words.size() == 2 && words[0] == "real") {
            real = real || words[1] == length;
            return;
        }
        if (words.size() == 2 && words[0] == "follow") {
            follow = follow || words[1] == length;
            return;
        }
        if (words.empty() || words[0] != "instant") {
            return;
        }
        // The executable stays the same for the life of the process image.
        static const std::string self = [] {
            std::array<char, 4096> path{};
            const ssize_t n = readlink("/proc/self/exe", path.data(), path.size() - 1);
            return n > 0 ? std::string(path.data(), static_cast<size_t>(n)) : std::string();
        }();
        if (words.size() == 1) {
            instant = true;
            return;
        }
        // PATH is the rest of the line: a build's path may hold spaces.
        const std::string_view path(
            words[1].data(),
            static_cast<size_t>(words.back().data() + words.back().size() - words[1].data()));
        instant = instant || path == self;
    });
    if (real) {
        return PauseKind::Real;
    }
    if (follow) {
        return PauseKind::Follow;
    }
    return instant ? PauseKind::Instant : PauseKind::Real;
}

namespace {

off_t EventsSize() {
    struct stat st {};
    return stat(kEventsFile, &st) == 0 ? st.st_size : 0;
}

// True when the events from offset *from on hold a line that is not a
// pause; *from moves past the whole lines read, so that each poll reads
// only what is new.
bool WorkRecordedSince(off_t* from) {
    const int fd = open(kEventsFile, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool work = false;
    std::array<char, 4096> buf{};
    for (;;) {
        const ssize_t n = pread(fd, buf.data(), buf.size(), *from);
        if (n <= 0) {
            break;
        }
        const std::string_view chunk(buf.data(), static_cast<size_t>(n));
        const size_t end = chunk.rfind('\n');
        if (end == std::string_view::npos) {
            if (chunk.size() < buf.size()) {
                break;  // a line still being written: read again next time
            }
            // Part of a line longer than the buffer: no pause is that long.
            work = true;
            *from += n;
            continue;
        }
        ForEachLine(chunk.substr(0, end + 1), [&](std::string_view line, size_t, size_t) {
            work = work || (!line.empty() && line.rfind("sleep ", 0) != 0);
        });
        *from += static_cast<off_t>(end + 1);
    }
    close(fd);
    return work;
}

}  // namespace

void FollowPause(unsigned seconds) {
    // Where the events stood when this thread's previous pause ended;
    // negative before its first, which ends at its shortest.
    thread_local off_t since = -1;
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto whole = std::chrono::microseconds(seconds * 1000000LL);
    usleep(static_cast<useconds_t>(whole.count() / 20));
    if (since >= 0) {
        while (!WorkRecordedSince(&since) && Clock::now() - start < whole) {
            usleep(5000);
        }
    }
    since = EventsSize();
}

void HoldPause() {
    const auto held = [] {
        std::string text;
        bool hold = false;
        if (ReadFileText(kPausesFile, text)) {
            ForEachLine(text, [&](std::string_view line, size_t, size_t) {
                const auto words = Words(line);
                hold = hold || (words.size() == 1 && words[0] == "hold");
            });
        }
        return hold;
    };
    while (!TakeLine(kPausesFile, {"pass"}) && held()) {
        usleep(2000);
    }
}

}  // namespace devsim
