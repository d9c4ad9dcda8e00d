// devsim run --serve from the host: the servers answer inside, live in the
// sandbox's network only (host processes, out of the sandbox's reach) and
// are gone with it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/fd.h"
#include "runtime/text.h"
#include "tests/support/test_support.h"

namespace {

using testsupport::MakeHostTempDir;
using testsupport::ReadFile;
using testsupport::WriteFile;

std::string NamespaceOf(const std::string& pid, const char* ns) {
    char link[64] = {};
    const std::string path = "/proc/" + pid + "/ns/" + ns;
    return readlink(path.c_str(), link, sizeof link - 1) > 0 ? link : "";
}

// Host processes in the network namespace net.
std::vector<std::string> ProcessesInNet(const std::string& net) {
    std::vector<std::string> pids;
    DIR* d = opendir("/proc");
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
        if (e->d_name[0] >= '0' && e->d_name[0] <= '9' && NamespaceOf(e->d_name, "net") == net) {
            pids.emplace_back(e->d_name);
        }
    }
    if (d != nullptr) {
        closedir(d);
    }
    return pids;
}

std::string CommandLine(const std::string& pid) {
    std::string cmd = ReadFile("/proc/" + pid + "/cmdline");
    for (char& c : cmd) {
        c = c == '\0' ? ' ' : c;
    }
    return cmd;
}

TEST(DevsimServe, ServersAnswerInsideOnlyAndEndWithTheRun) {
    const std::string dir = MakeHostTempDir("devsim_serve");
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(WriteFile(dir + "/hello.txt", "hello\n"));
    const std::string inside =
        "readlink /proc/$$/ns/net; until [ -e /sim/serve/go ]; do sleep 0.01; done; "
        "tftp -g -r hello.txt -l /tmp/t 127.0.0.1 && cat /tmp/t; "
        "ftpget -u admin -p zobel 127.0.0.1 /tmp/f hello.txt && cat /tmp/f; "
        "wget -q -O - http://127.0.0.1/hello.txt; wget -q -O - http://127.0.0.1:8080/hello.txt; "
        "wget -q -O - http://127.0.0.2/hello.txt 2>/dev/null || echo none on 127.0.0.2; "
        "killall nginx in.tftpd python3 devsim-launch 2>/dev/null || echo none killed; "
        // Every socket of the sandbox's network is on 127.0.0.1 (hex 0100007F).
        "awk 'FNR > 1 { split($2, a, \":\"); print a[1] }' /proc/net/tcp /proc/net/udp | sort -u; "
        "echo inside > /sim/serve/written";
    const std::string cmd = ShellQuote(std::string(UPDATE_SOURCE_DIR) + "/sim/devsim") +
                            " run --simdir " + ShellQuote(UPDATE_DEVSIM_SIMDIR) + " --tool " +
                            ShellQuote(UPDATE_TOOL_PATH) + " --serve " + ShellQuote(dir) +
                            " -- sh -c " + ShellQuote(inside) + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256] = {};
    std::string net = fgets(line, sizeof line, p) != nullptr ? line : "";
    net = net.substr(0, net.find('\n'));

    // Meanwhile, from the host: the servers are the processes of that network
    // in the host's PID namespace (the others are the sandbox's own).
    std::vector<std::string> servers;
    std::string names;
    for (const std::string& pid : ProcessesInNet(net)) {
        if (NamespaceOf(pid, "pid") == NamespaceOf("self", "pid")) {
            servers.push_back(pid);
            names += CommandLine(pid) + "\n";
        }
    }
    for (const char* server : {"/usr/sbin/nginx", "/usr/sbin/in.tftpd", "/ftpd.py"}) {
        EXPECT_NE(names.find(server), std::string::npos) << server << " in\n" << names;
    }
    // Held, so that the number cannot pass to another sandbox meanwhile.
    const UniqueFd held(
        servers.empty() ? -1 : open(("/proc/" + servers[0] + "/ns/net").c_str(), O_RDONLY));
    EXPECT_TRUE(WriteFile(dir + "/go", ""));
    std::string out;
    size_t n;
    while ((n = fread(line, 1, sizeof line, p)) > 0) {
        out.append(line, n);
    }
    const int status = pclose(p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(out, "hello\nhello\nhello\nhello\nnone on 127.0.0.2\nnone killed\n0100007F\n");
    EXPECT_EQ(ReadFile(dir + "/written"), "inside\n");
    ASSERT_TRUE(held);
    EXPECT_TRUE(ProcessesInNet(net).empty());
}

}  // namespace
