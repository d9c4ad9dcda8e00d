/*
 * Runs an applet in a forked child whose standard output and error lead into two pipes, while the
 * parent collects both streams and then the exit status. If a pipe or the fork fails, the result
 * keeps its initial Status of -1.
 */
#include "tests/flash/applet_capture.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace testsupport {

AppletRun RunApplet(int (*entry)(int, char**), const std::vector<std::string>& args) {
    AppletRun run;
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) {
        return run;
    }
    // Text still buffered here would be copied by fork and flushed again by the child, into the
    // captured streams.
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) {
        return run;
    }
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(err[0]);
        close(out[1]);
        close(err[1]);
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (std::string& a : copy) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        const int status = entry(static_cast<int>(copy.size()), argv.data());
        std::fflush(nullptr);
        _exit(status);
    }
    // While the parent held these write ends, its reads would never see end of file.
    close(out[1]);
    close(err[1]);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.Out, &run.Err};
    int open_count = 2;
    // Both pipes are drained together: a child blocked on one full pipe would hang a reader
    // waiting on the other.
    while (open_count > 0 && poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll skips negative descriptors.
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by signal 11 gives 139.
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

}  // namespace testsupport
