// --serve: Debian's tftpd-hpa, an FTP server on python3-pyftpdlib, nginx for
// HTTP and HTTPS, and the fault server, started by the launcher for one run.
// They are host processes that joined the sandbox's network namespace and
// nothing else: the sandbox's processes cannot see or signal them, and they
// end with the run. Their configurations, certificates and logs are the
// run's own files in the sandbox's /sim/servers (reached from the host
// through /proc/INIT/root); no host configuration is read or written.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sim/launcher.h"

namespace devsim {
namespace {

constexpr char kTftpd[] = "/usr/sbin/in.tftpd";
constexpr char kNginx[] = "/usr/sbin/nginx";
constexpr char kPython[] = "/usr/bin/python3";
constexpr char kOpenssl[] = "/usr/bin/openssl";

constexpr int kFaultPort = 8080;
// Every TCP port must listen, and TFTP's UDP port be bound, before COMMAND.
constexpr int kTcpPorts[] = {21, 80, 443, 8443, kFaultPort};
constexpr int kUdpPort = 69;
constexpr int kReadySeconds = 10;
constexpr char kTftpIdleSeconds[] = "86400";  // it would end when idle that long
// Each server's output, in the order they start.
constexpr const char* kLogs[] = {"/ftp.log", "/tftp.log", "/fault.log", "/nginx-error.log"};

// The FTP users of the run; the second password holds a space, both quotes
// and a ';'.
constexpr const char* kFtpUsers[][2] = {{"admin", "zobel"}, {"tester", "se cret'\"; ok"}};

// Plain FTP only: keeping pyftpdlib from loading its TLS support halves its
// start.
constexpr char kFtpScript[] = R"(import logging, sys
sys.modules["OpenSSL"] = None
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
root, users = sys.argv[1], sys.argv[2:]
auth = DummyAuthorizer()
for i in range(0, len(users), 2):
    auth.add_user(users[i], users[i + 1], root, perm="elr")
FTPHandler.authorizer = auth
FTPHandler.auth_failed_timeout = 0  # refuse at once: tests count attempts, not waits
logging.basicConfig(level=logging.INFO, stream=sys.stderr)
FTPServer(("127.0.0.1", 21), FTPHandler).serve_forever()
)";

// Uploads are refused: the server is read only.
constexpr char kTftpMap[] = "Pa .*\n";

constexpr char kOpensslConfig[] = R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = devsim
[ca_ext]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical,CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = IP:127.0.0.1,DNS:localhost)";

// A server host of a network (--net) serves a fleet: many connections, and
// a log of what each request asked (its range) and cost (bytes sent).
constexpr char kFleetLogFormat[] =
    "  log_format fleet '$remote_addr $msec \"$request\" $status $bytes_sent "
    "\"$http_range\" $request_time';\n";
constexpr int kConnections = 64;
constexpr int kFleetConnections = 4096;

std::string NginxConfig(const Options& o, const std::string& run, const std::string& root) {
    const bool fleet = !o.addr.empty();
    std::string c;
    c += "daemon off;\nmaster_process off;\nworker_processes 1;\nuser root root;\n";
    c += "pid " + run + "/nginx.pid;\nerror_log " + run + "/nginx-error.log;\n";
    c += "events { worker_connections " + std::to_string(fleet ? kFleetConnections : kConnections) +
         "; }\nhttp {\n";
    c += "  access_log " + run + "/nginx-access.log;\n";
    if (fleet) {
        c += kFleetLogFormat;
        c += "  access_log " + run + "/nginx-fleet.log fleet;\n";
    }
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        c += std::string("  ") + t + "_temp_path " + run + "/nginx-" + t + ";\n";
    }
    c += "  default_type application/octet-stream;\n  sendfile on;\n";
    c += "  server {\n    listen 127.0.0.1:80;\n    listen 127.0.0.1:443 ssl;\n";
    if (fleet) {
        c += "    listen " + o.addr + ":80;\n    listen " + o.addr + ":443 ssl;\n";
    }
    c += "    ssl_certificate " + run + "/trusted-server.pem;\n";
    c += "    ssl_certificate_key " + run + "/trusted-server.key;\n";
    c += "    root \"" + root + "\";\n  }\n";
    c += "  server {\n    listen 127.0.0.1:8443 ssl;\n";
    c += "    ssl_certificate " + run + "/untrusted-server.pem;\n";
    c += "    ssl_certificate_key " + run + "/untrusted-server.key;\n";
    c += "    root \"" + root + "\";\n  }\n}\n";
    return c;
}

// Nothing of the host's logging or access rules reaches a server: each runs
// in a mount namespace of its own where those files read as empty.
void HideHostSettings() {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
        return;
    }
    for (const char* f : {"/etc/hosts.allow", "/etc/hosts.deny", "/dev/log"}) {
        if (access(f, F_OK) == 0) {
            mount("/dev/null", f, nullptr, MS_BIND, nullptr);
        }
    }
}

// A child of the launcher in a process group of its own, killed when the
// launcher goes, its output in log. fn runs it; it must not return.
template <typename Fn>
pid_t StartChild(const std::string& log, Fn fn, int stdin_fd = -1) {
    const pid_t launcher = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        DieErrno("fork");
    }
    if (pid != 0) {
        setpgid(pid, pid);
        return pid;
    }
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != launcher) {
        _exit(1);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int in = stdin_fd >= 0 ? stdin_fd : open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out >= 0 && in >= 0) {
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
    }
    HideHostSettings();
    fn();
    _exit(127);
}

pid_t StartProgram(const std::string& log, const std::vector<std::string>& argv,
                   int stdin_fd = -1) {
    return StartChild(
        log,
        [&] {
            std::vector<char*> args;
            for (const std::string& a : argv) {
                args.push_back(const_cast<char*>(a.c_str()));
            }
            args.push_back(nullptr);
            char* env[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
            execve(args[0], args.data(), env);
            std::fprintf(stderr, "devsim: cannot run %s: %s\n", args[0], std::strerror(errno));
        },
        stdin_fd);
}

// TFTP's socket, bound here and handed to the server as its standard input
// (inetd's way): resolving its own listen address fails in a network that
// has only a loopback. A host of a network (--net) serves on every address.
int TftpSocket(bool anyAddress) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(kUdpPort));
    addr.sin_addr.s_addr = htonl(anyAddress ? INADDR_ANY : INADDR_LOOPBACK);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool WaitAll(const std::vector<pid_t>& pids) {
    bool ok = true;
    for (const pid_t p : pids) {
        int status = 0;
        ok = waitpid(p, &status, 0) == p && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
    }
    return ok;
}

std::string LogTail(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

// Two authorities of the run, the trusted and the untrusted one, each with
// a server certificate for 127.0.0.1 and localhost; EC keys, made quickly.
// A host of a network (--net) has its address in the certificate too.
bool MakeCertificates(const Options& o, const std::string& run, std::string& error) {
    const std::string config = run + "/openssl.cnf";
    WriteText(config, std::string(kOpensslConfig) + (o.addr.empty() ? "" : ",IP:" + o.addr) + "\n");
    const std::vector<std::string> base = {kOpenssl, "req",      "-config",
                                           config,   "-x509",    "-newkey",
                                           "ec",     "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                           "-nodes", "-days",    "2"};
    const std::string log = run + "/openssl.log";
    for (const char* phase : {"ca", "server"}) {
        std::vector<pid_t> jobs;
        for (const char* who : {"trusted", "untrusted"}) {
            std::vector<std::string> argv = base;
            const std::string stem = run + "/" + who + "-" + phase;
            argv.insert(argv.end(), {"-keyout", stem + ".key", "-out", stem + ".pem"});
            if (std::strcmp(phase, "ca") == 0) {
                argv.insert(argv.end(), {"-subj", std::string("/CN=devsim ") + who + " authority",
                                         "-extensions", "ca_ext"});
            } else {
                const std::string ca = run + "/" + who + "-ca";
                argv.insert(argv.end(), {"-subj", "/CN=127.0.0.1", "-extensions", "server_ext",
                                         "-CA", ca + ".pem", "-CAkey", ca + ".key"});
            }
            jobs.push_back(StartProgram(log, argv));
        }
        if (!WaitAll(jobs)) {
            error = std::string("openssl failed making the ") + phase + " certificates:\n" +
                    LogTail(log);
            return false;
        }
    }
    return true;
}

// True when the table (/proc/self/net/tcp or udp, of the calling thread's
// network) has a socket on port in state (hex; 0A listen, 07 bound UDP).
bool HasSocket(const char* table, int port, const char* state) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    char want[8];
    std::snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, st;
        f >> slot >> local >> remote >> st;
        if (local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0 && st == state) {
            return true;
        }
    }
    return false;
}

bool AllListening() {
    for (const int port : kTcpPorts) {
        if (!HasSocket("/proc/self/net/tcp", port, "0A")) {
            return false;
        }
    }
    return HasSocket("/proc/self/net/udp", kUdpPort, "07");
}

void CheckProgram(const char* path, const char* package) {
    if (access(path, X_OK) != 0) {
        Die(std::string("--serve needs ") + path + " (" + package + ", scripts/install-deps.sh)");
    }
}

}  // namespace

void CheckServePrograms() {
    CheckProgram(kTftpd, "tftpd-hpa");
    CheckProgram(kNginx, "nginx-light");
    CheckProgram(kPython, "python3-pyftpdlib");
    CheckProgram(kOpenssl, "openssl");
}

std::vector<pid_t> StartServers(const Options& o, pid_t init, std::string& error) {
    const std::string inside = "/proc/" + std::to_string(init) + "/root";
    const std::string run = inside + kServersDir;
    const std::string& root = o.serve;

    // The network first: the servers bind to the sandbox's loopback.
    const int own = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int net =
        open(("/proc/" + std::to_string(init) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (own < 0 || net < 0 || setns(net, CLONE_NEWNET) != 0) {
        error = std::string("cannot join the sandbox's network: ") + std::strerror(errno);
        return {};
    }
    close(net);

    std::vector<pid_t> groups;
    // The FTP server starts slowest: it goes first, the certificates meanwhile.
    WriteText(run + "/ftpd.py", kFtpScript);
    std::vector<std::string> ftp = {kPython, run + "/ftpd.py", root};
    for (const auto& u : kFtpUsers) {
        ftp.insert(ftp.end(), {u[0], u[1]});
    }
    groups.push_back(StartProgram(run + kLogs[0], ftp));
    WriteText(run + "/tftpd.map", kTftpMap);
    const int tftp = TftpSocket(!o.addr.empty());
    if (tftp < 0) {
        error = std::string("cannot bind TFTP's port: ") + std::strerror(errno);
    } else {
        groups.push_back(StartProgram(
            run + kLogs[1],
            {kTftpd, "-t", kTftpIdleSeconds, "-u", "root", "-s", "-m", run + "/tftpd.map", root},
            tftp));
        close(tftp);
    }
    groups.push_back(StartChild(run + kLogs[2], [&] { RunFaultServer(root, kFaultPort); }));
    if (MakeCertificates(o, run, error)) {
        CopyFile(run + "/trusted-ca.pem", inside + kTrustedStore, 0644);
        WriteText(run + "/nginx.conf", NginxConfig(o, run, root));
        groups.push_back(StartProgram(run + kLogs[3], {kNginx, "-e", run + "/nginx-error.log", "-p",
                                                       run + "/", "-c", run + "/nginx.conf"}));
    }

    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (error.empty() && !AllListening()) {
        for (size_t i = 0; i < groups.size() && error.empty(); ++i) {
            if (waitpid(groups[i], nullptr, WNOHANG) == groups[i]) {
                error = std::string("a server of --serve ended at start, its log ") + kLogs[i] +
                        ":\n" + LogTail(run + kLogs[i]);
            }
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > kReadySeconds) {
            error = "the servers of --serve did not start listening";
        }
        const timespec pause{0, 2000000};
        nanosleep(&pause, nullptr);
    }
    if (setns(own, CLONE_NEWNET) != 0) {
        DieErrno("leave the sandbox's network");
    }
    close(own);
    if (!error.empty()) {
        StopServers(groups);
        groups.clear();
    }
    return groups;
}

void StopServers(const std::vector<pid_t>& groups) {
    for (const pid_t g : groups) {
        kill(-g, SIGKILL);
    }
    for (const pid_t g : groups) {
        waitpid(g, nullptr, 0);
    }
}

}  // namespace devsim
