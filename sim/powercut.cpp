// Power cuts (--cut): matched in whichever process does the erase or write,
// so that nothing of it or of anything else goes on after the instant.
#include "sim/powercut.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/board.h"

namespace devsim {

CutAt PowerCutAt(const std::string& operation) {
    std::string text;
    if (!BoardText(kCutFile, text)) {
        return CutAt::None;
    }
    const size_t eol = text.find('\n');
    if (eol == std::string::npos) {
        return CutAt::None;
    }
    char* end = nullptr;
    const long nth = std::strtol(text.c_str(), &end, 10);
    const bool within = std::strtol(end, nullptr, 10) != 0;
    std::string pattern = text.substr(eol + 1);
    if (!pattern.empty() && pattern.back() == '\n') {
        pattern.pop_back();
    }
    if (fnmatch(pattern.c_str(), operation.c_str(), 0) != 0) {
        return CutAt::None;
    }
    // One byte per match; the lock makes the count right across processes.
    const int fd = open(kCutCountFile, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) {
        return CutAt::None;
    }
    const off_t seen = lseek(fd, 0, SEEK_END) + 1;
    const bool hit = write(fd, "m", 1) == 1 && seen == nth;
    close(fd);
    if (!hit) {
        return CutAt::None;
    }
    return within ? CutAt::Within : CutAt::Start;
}

uint64_t CutWithinBytes(uint64_t length, uint64_t unit) {
    if (unit == 0) {
        unit = 1;
    }
    const uint64_t units = (length + unit - 1) / unit;
    const uint64_t done = units / 2 * unit + unit / 2;
    return done < length ? done : length / 2;
}

void PowerOff(const std::string& operation) {
    Event("power cut " + operation);
    // Init hears of it first, so that the command's end is taken for the
    // cut; then everyone but init and this process at once (init ends this
    // one too).
    sigqueue(1, SIGRTMIN + kPowerCutSignalOffset, sigval{});
    kill(-1, SIGKILL);
    for (;;) {
        pause();
    }
}

uint64_t CutPoint(const std::string& operation, uint64_t length, uint64_t unit, bool& cut) {
    switch (PowerCutAt(operation)) {
        case CutAt::Start:
            cut = true;
            return 0;
        case CutAt::Within:
            cut = true;
            return CutWithinBytes(length, unit);
        case CutAt::None:
            break;
    }
    cut = false;
    return length;
}

void ProgramTorn(const Storage& storage, const Partition& part, uint64_t offset,
                 const unsigned char* data, uint64_t done) {
    const uint64_t unit = part.nand ? part.writesize : 1;
    const uint64_t whole = done / unit * unit;
    (void)FlashProgram(storage, part, offset, data, static_cast<size_t>(whole));
    if (whole < done) {
        std::vector<unsigned char> page(static_cast<size_t>(unit), 0xff);
        std::memcpy(page.data(), data + whole, static_cast<size_t>(done - whole));
        (void)FlashProgram(storage, part, offset + whole, page.data(), page.size());
    }
}

}  // namespace devsim
