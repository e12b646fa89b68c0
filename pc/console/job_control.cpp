#include "pc/console/job_control.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace pc {

namespace {

struct ProcessIds {
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
};

// From /proc/PID/stat: "pid (name) state ppid pgrp session ..."; the name may hold anything.
bool process_ids(pid_t pid, ProcessIds& ids) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos) return false;
    std::istringstream fields(text.substr(name_end + 1));
    std::string state;
    return static_cast<bool>(fields >> state >> ids.parent >> ids.group >> ids.session);
}

}  // namespace

bool stop_can_be_resumed() {
    const pid_t group = getpgrp();
    const pid_t session = getsid(0);
    pid_t parent = getppid();
    // Bounded like any walk up a tree that changes under it.
    for (int depth = 0; depth < 64 && parent > 1; depth++) {
        ProcessIds ids;
        if (!process_ids(parent, ids)) return false;
        if (ids.group != group) return ids.session == session;
        parent = ids.parent;
    }
    return false;
}

}  // namespace pc
