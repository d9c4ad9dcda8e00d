#pragma once
// Runs an applet entry point in a child process and collects its exit status
// and both output streams, so that each run starts with fresh process state.

#include <string>
#include <vector>

namespace testsupport {

struct AppletRun {
    int Status = -1;  // exit status, or 128 + signal
    std::string Out;
    std::string Err;
};

AppletRun RunApplet(int (*entry)(int, char**), const std::vector<std::string>& args);

}  // namespace testsupport
