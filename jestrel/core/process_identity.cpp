#include "jestrel/core/process_identity.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace jestrel {

namespace {

std::string read_first_line(const char* path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string boot_id() {
    static const std::string id = read_first_line("/proc/sys/kernel/random/boot_id");
    return id;
}

// Field 22 of /proc/PID/stat. The command name (field 2) may hold blanks and
// parentheses, so counting starts after its last closing parenthesis.
std::string start_ticks(long long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return {};
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    for (int index = 3; index <= 22; ++index)
        if (!(fields >> field)) return {};
    return field;
}

std::string host_name() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

}  // namespace

std::string process_start_stamp(long long pid) {
    const std::string ticks = start_ticks(pid);
    if (ticks.empty()) return {};
    return boot_id() + ":" + ticks;
}

const ProcessIdentity& this_process() {
    static const ProcessIdentity self = [] {
        const long long pid = ::getpid();
        return ProcessIdentity{pid, process_start_stamp(pid), host_name()};
    }();
    return self;
}

bool process_alive(const ProcessIdentity& owner) {
    if (owner.host != this_process().host) return true;
    if (owner.pid <= 0) return false;
    if (owner.pid == this_process().pid) return owner.started == this_process().started;
    if (!owner.started.empty()) return process_start_stamp(owner.pid) == owner.started;
    // No start stamp recorded: all we can ask is whether the id is in use.
    return ::kill(static_cast<pid_t>(owner.pid), 0) == 0 || errno == EPERM;
}

}  // namespace jestrel
