// The sandbox's own HTTP server for the faults stock servers don't make
// (URL scheme in sim/README.md): a stall after some bytes of a request
// without a range, a stall before the first byte, a body without a length,
// a redirect to any URL, the file under any status. One request per connection, each in a child.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sim/launcher.h"

namespace devsim {
namespace {

// Serves files below a root directory over HTTP, with the fault chosen by the first segment of the
// path. RunFaultServer accepts connections and forks a child for each, where Serve reads the
// request, splits its target and picks the answer: silence, a redirect, or a file sent by
// ServeWithStatus or ServeFile. Both file paths open through OpenServed and send through
// SendRange. A child handles one request and exits, so a long sleep holds up no other connection.
constexpr size_t kMaxRequest = 8192;
constexpr size_t kChunk = 65536;

struct Request {
    std::string target;  // as sent, starting with '/'
    bool ranged = false;
    uint64_t from = 0;
};

bool SendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        // send may take fewer bytes than asked, hence the loop. MSG_NOSIGNAL turns a client's
        // hang-up into an error return instead of a SIGPIPE that would kill the process.
        const ssize_t w = send(fd, data, n, MSG_NOSIGNAL);
        if (w <= 0) {
            return false;
        }
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool SendText(int fd, const std::string& text) {
    return SendAll(fd, text.data(), text.size());
}

bool ReadRequest(int fd, Request& r) {
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        // The size is checked before the new bytes are added, so the head can grow one buffer past
        // the limit, to 9216 bytes at most.
        if (n <= 0 || head.size() > kMaxRequest) {
            return false;
        }
        head.append(buf, static_cast<size_t>(n));
    }
    const size_t sp1 = head.find(' ');
    const size_t sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos || head[sp1 + 1] != '/') {
        return false;
    }
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives "/a".
    r.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    // Only the open-ended form a resuming client sends: "bytes=K-".
    for (const char* name : {"\r\nRange: bytes=", "\r\nrange: bytes="}) {
        const size_t at = head.find(name);
        if (at != std::string::npos) {
            r.ranged = true;
            // Parsing stops at the first character that isn't a digit, so the end in
            // "bytes=100-199" is ignored and the answer runs from 100 to the end of the file.
            r.from = std::strtoull(head.c_str() + at + std::strlen(name), nullptr, 10);
        }
    }
    return true;
}

// The path's segments after the leading '/'.
std::vector<std::string> Segments(const std::string& target) {
    std::vector<std::string> out;
    // "/stall/300/5/a.bin" gives stall, 300, 5, a.bin. The target "/" gives one empty segment, so
    // the result is never empty and callers may read element 0.
    size_t start = 1;
    for (;;) {
        const size_t slash = target.find('/', start);
        out.push_back(target.substr(start, slash == std::string::npos ? slash : slash - start));
        if (slash == std::string::npos) {
            return out;
        }
        start = slash + 1;
    }
}

std::string Join(const std::vector<std::string>& segs, size_t first) {
    std::string out;
    for (size_t i = first; i < segs.size(); ++i) {
        out += (i > first ? "/" : "") + segs[i];
    }
    return out;
}

void NotFound(int fd) {
    SendText(fd,
             "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n"
             "Connection: close\r\n\r\nnot found\n");
}

// Sends the file's bytes [from, from + count).
bool SendRange(int fd, int file, uint64_t from, uint64_t count) {
    std::vector<char> buf(kChunk);
    while (count > 0) {
        const size_t want = static_cast<size_t>(count < kChunk ? count : kChunk);
        // pread takes the position with the call, so the stalled second part needs no seek. A
        // return of 0 means the file ended early, and the body then stays shorter than announced.
        const ssize_t n = pread(file, buf.data(), want, static_cast<off_t>(from));
        if (n <= 0 || !SendAll(fd, buf.data(), static_cast<size_t>(n))) {
            return false;
        }
        from += static_cast<uint64_t>(n);
        count -= static_cast<uint64_t>(n);
    }
    return true;
}

// A file of root; names with ".." segments or empty ones are not served.
int OpenServed(const std::string& root, const std::vector<std::string>& segs, size_t first,
               uint64_t& size) {
    if (first >= segs.size()) {
        return -1;
    }
    for (size_t i = first; i < segs.size(); ++i) {
        // Checked segment by segment before joining, so a doubled or trailing slash is refused as
        // well.
        if (segs[i].empty() || segs[i] == "." || segs[i] == "..") {
            return -1;
        }
    }
    const int file = open((root + "/" + Join(segs, first)).c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    // Opening a directory for reading succeeds, so the type is checked on the descriptor, which
    // also ties the size to the file that was opened.
    if (file < 0 || fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (file >= 0) {
            close(file);
        }
        return -1;
    }
    size = static_cast<uint64_t>(st.st_size);
    // The caller closes the descriptor.
    return file;
}

// The file whole, or from a range request's offset on. stall_after bytes
// into a request without a range, the connection goes silent for stall_s.
void ServeFile(int fd, int file, uint64_t size, const Request& r, bool length, uint64_t stall_after,
               unsigned stall_s) {
    // Without a length the range is ignored and the whole file goes out with status 200.
    if (r.ranged && length) {
        // Also keeps size - from below from wrapping around, and covers the empty file, where no
        // offset can be satisfied.
        if (r.from >= size) {
            SendText(fd,
                     "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n"
                     "Connection: close\r\n\r\n");
            return;
        }
        // For a size of 1000 and an offset of 400 this announces 600 bytes and the range
        // 400-999/1000.
        SendText(fd, "HTTP/1.1 206 Partial Content\r\nContent-Length: " +
                         std::to_string(size - r.from) + "\r\nContent-Range: bytes " +
                         std::to_string(r.from) + "-" + std::to_string(size - 1) + "/" +
                         std::to_string(size) + "\r\nConnection: close\r\n\r\n");
        SendRange(fd, file, r.from, size - r.from);
        return;
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    // Without this header the client learns the end of the body from the connection closing.
    if (length) {
        head += "Content-Length: " + std::to_string(size) + "\r\nAccept-Ranges: bytes\r\n";
    }
    if (!SendText(fd, head + "Connection: close\r\n\r\n")) {
        return;
    }
    // With size 1000 and stall_after 300, 300 bytes go out, then the pause, then 700. A
    // stall_after of 0 pauses between the header and the body; one at or past the size means no
    // pause.
    const uint64_t first = stall_s > 0 && stall_after < size ? stall_after : size;
    if (!SendRange(fd, file, 0, first) || first == size) {
        return;
    }
    sleep(stall_s);
    SendRange(fd, file, first, size - first);
}

// The whole file under any status a server may send; a 206 names the
// whole file as its range, whatever the request asked for.
void ServeWithStatus(int fd, int file, uint64_t size, unsigned status) {
    std::string head = "HTTP/1.1 " + std::to_string(status) +
                       " Status\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                       std::to_string(size) + "\r\n";
    // An empty file has no last byte to name, and size - 1 would wrap around.
    if (status == 206 && size > 0) {
        head += "Content-Range: bytes 0-" + std::to_string(size - 1) + "/" + std::to_string(size) +
                "\r\n";
    }
    if (SendText(fd, head + "Connection: close\r\n\r\n")) {
        SendRange(fd, file, 0, size);
    }
}

// Text that doesn't start with a number gives 0, which for a stall time means no stall.
unsigned Number(const std::string& text) {
    return static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
}

void Serve(int fd, const std::string& root) {
    Request r;
    if (!ReadRequest(fd, r)) {
        return;
    }
    const std::vector<std::string> segs = Segments(r.target);
    const std::string& kind = segs[0];
    if (kind == "hang" && segs.size() >= 2) {
        // Not a byte is sent; after the sleep the connection just closes.
        sleep(Number(segs[1]));
        return;
    }
    if (kind == "redirect") {
        // Cut from the raw target, not from the segments, so the slashes of the destination stay
        // as sent.
        const std::string to = r.target.substr(std::strlen("/redirect/"));
        SendText(fd, "HTTP/1.1 302 Found\r\nLocation: " + to +
                         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        return;
    }
    if (kind == "status" && segs.size() >= 3) {
        uint64_t size = 0;
        const int file = OpenServed(root, segs, 2, size);
        if (file < 0) {
            NotFound(fd);
            return;
        }
        ServeWithStatus(fd, file, size, Number(segs[1]));
        close(file);
        return;
    }
    // By default the whole path names the file. This is also where a "hang" or "status" path with
    // too few segments ends up, looked up as an ordinary file.
    size_t first = 0;
    uint64_t stall_after = 0;
    unsigned stall_s = 0;
    bool length = true;
    // "/stall/300/5/a.bin" pauses for 5 seconds after 300 bytes. Without a file name after the two
    // numbers, OpenServed finds no segment left and the answer is 404.
    if (kind == "stall" && segs.size() >= 3) {
        stall_after = std::strtoull(segs[1].c_str(), nullptr, 10);
        stall_s = Number(segs[2]);
        first = 3;
    } else if (kind == "nolength") {
        length = false;
        first = 1;
    }
    uint64_t size = 0;
    const int file = OpenServed(root, segs, first, size);
    if (file < 0) {
        NotFound(fd);
        return;
    }
    ServeFile(fd, file, size, r, length, stall_after, stall_s);
    close(file);
}

}  // namespace

void RunFaultServer(const std::string& root, int port) {
    signal(SIGCHLD, SIG_IGN);  // the connections' children reap themselves
    const int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // Bound to loopback, so just clients on the same machine can connect.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket call shows up here too: ls is tested first, before bind and listen use it.
    if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(ls, 64) != 0) {
        DieErrno("fault server on port " + std::to_string(port));
    }
    for (;;) {
        const int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        // The child drops its copy of the listening socket and never returns to the accept loop.
        // If fork fails, the parent closes the connection below without an answer.
        if (fork() == 0) {
            close(ls);
            Serve(fd, root);
            shutdown(fd, SHUT_RDWR);
            // _exit skips the exit handlers and stdio buffers inherited from the parent, which
            // would otherwise run or be flushed once per connection.
            _exit(0);
        }
        // The parent's copy has to go, or the loop would use up its descriptors.
        close(fd);
    }
}

}  // namespace devsim
