// --net DIR --addr A.B.C.D: the sandbox joins a network of test hosts
// instead of having only its loopback. DIR is the network's folder, made by
// whoever built the network (scripts/fleet.sh):
//   DIR/hub    the pid of a process in the network's namespace, which holds
//              the bridge br0 (a namespace of the caller's own, never the
//              host's)
//   DIR/hosts  every host's address, one a line: each gets a static ARP
//              entry, its link-layer address derived from its IP address
// The sandbox gets eth0 with A.B.C.D/15 and that derived address; its veth
// peer joins the hub's bridge for this host (b + the address in hex) when
// there is one (a link of its own, e.g. through a delay), else br0. Only
// addresses of 198.18.0.0/15 are taken, and the only route is that range's:
// nothing can be sent anywhere else. The peer vanishes with the sandbox's
// network namespace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "sim/launcher.h"

namespace devsim {
namespace {

constexpr char kIp[] = "/usr/sbin/ip";
constexpr uint32_t kBenchNet = 0xC6120000;  // 198.18.0.0/15
constexpr uint32_t kBenchMask = 0xFFFE0000;
constexpr char kPrefix[] = "/15";
constexpr char kSharedBridge[] = "br0";
constexpr char kInsideLink[] = "eth0";

bool ParseAddr(const std::string& text, uint32_t& out) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) {
        return false;
    }
    out = ntohl(a.s_addr);
    return true;
}

std::string Hex(uint32_t addr) {
    char b[9];
    std::snprintf(b, sizeof b, "%08x", addr);
    return b;
}

// 02 (locally administered) 00, then the four bytes of the address.
std::string LinkAddr(uint32_t addr) {
    char b[18];
    std::snprintf(b, sizeof b, "02:00:%02x:%02x:%02x:%02x", addr >> 24, (addr >> 16) & 0xFF,
                  (addr >> 8) & 0xFF, addr & 0xFF);
    return b;
}

ino_t NetNsInode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Runs `ip -batch -` with commands in the network namespace nsPath; true
// when every command succeeded. The child checks that it really left the
// host's namespace before anything runs.
bool IpBatch(const std::string& nsPath, const std::string& commands, std::string& error,
             bool quiet = false) {
    const ino_t host = NetNsInode("/proc/self/ns/net");
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const int ns = open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0 || setns(ns, CLONE_NEWNET) != 0 || NetNsInode("/proc/self/ns/net") == host) {
            _exit(126);
        }
        dup2(in[0], 0);
        if (quiet) {
            dup2(open("/dev/null", O_WRONLY | O_CLOEXEC), 2);
        }
        char* argv[] = {const_cast<char*>(kIp), const_cast<char*>("-batch"), const_cast<char*>("-"),
                        nullptr};
        char* env[] = {nullptr};
        execve(kIp, argv, env);
        _exit(127);
    }
    close(in[0]);
    const bool wrote = pid > 0 && write(in[1], commands.data(), commands.size()) ==
                                      static_cast<ssize_t>(commands.size());
    close(in[1]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !wrote || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        error =
            "ip failed in " + nsPath + " (status " + std::to_string(status) + ") for:\n" + commands;
        return false;
    }
    return true;
}

}  // namespace

void CheckNetOptions(const Options& o) {
    uint32_t addr = 0;
    if (o.addr.empty() || !ParseAddr(o.addr, addr)) {
        Die("--net needs --addr A.B.C.D");
    }
    if ((addr & kBenchMask) != kBenchNet) {
        Die("--addr " + o.addr + " is outside 198.18.0.0/15, the benchmark networks' range");
    }
    if (access(kIp, X_OK) != 0) {
        Die(std::string("--net needs ") + kIp + " (iproute2, scripts/install-deps.sh)");
    }
}

bool JoinNetwork(const Options& o, pid_t init, std::string& error) {
    std::ifstream hubFile(o.net + "/hub");
    long hub = 0;
    if (!(hubFile >> hub) || hub <= 1) {
        error = "--net " + o.net + ": no hub pid in " + o.net + "/hub";
        return false;
    }
    const std::string hubNs = "/proc/" + std::to_string(hub) + "/ns/net";
    const std::string ownNs = "/proc/" + std::to_string(init) + "/ns/net";
    const ino_t hubIno = NetNsInode(hubNs);
    if (hubIno == 0 || hubIno == NetNsInode("/proc/self/ns/net") ||
        hubIno == NetNsInode("/proc/1/ns/net")) {
        error = "--net " + o.net + ": the hub's network namespace is gone or the host's own";
        return false;
    }
    uint32_t self = 0;
    ParseAddr(o.addr, self);
    const std::string peer = "v" + Hex(self);
    const std::string own = "b" + Hex(self);

    // The bridge of this host's own link, when the network made one.
    std::string bridge = kSharedBridge;
    {
        std::string probe;
        if (IpBatch(hubNs, "link show dev " + own + "\n", probe, true)) {
            bridge = own;
        }
    }
    // No IPv6 addresses: no router or neighbour solicitations flood the
    // bridge.
    const std::string hubCmds = "link add " + peer + " type veth peer name " + kInsideLink +
                                " address " + LinkAddr(self) + " netns " + std::to_string(init) +
                                "\nlink set " + peer + " addrgenmode none\nlink set " + peer +
                                " master " + bridge + " up\n";
    if (!IpBatch(hubNs, hubCmds, error)) {
        return false;
    }
    std::string inside = "link set " + std::string(kInsideLink) + " addrgenmode none\naddr add " +
                         o.addr + kPrefix + " dev " + kInsideLink + "\nlink set " + kInsideLink +
                         " up\n";
    std::ifstream hosts(o.net + "/hosts");
    std::string line;
    while (std::getline(hosts, line)) {
        uint32_t h = 0;
        if (!ParseAddr(line, h) || h == self) {
            continue;
        }
        if ((h & kBenchMask) != kBenchNet) {
            error = "--net " + o.net + "/hosts: " + line + " is outside 198.18.0.0/15";
            return false;
        }
        inside += "neigh replace " + line + " lladdr " + LinkAddr(h) + " dev " + kInsideLink +
                  " nud permanent\n";
    }
    return IpBatch(ownNs, inside, error);
}

}  // namespace devsim
