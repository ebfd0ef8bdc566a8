#pragma once

#include <string>

namespace jestrel {

// Who holds a claim on a joke: a process on a machine. A process id alone is
// not enough, because ids are reused; the start time (in clock ticks since
// boot, together with the boot's id) tells a reused id from the original.
struct ProcessIdentity {
    long long pid = 0;
    std::string started;  // "<boot id>:<start ticks>"; empty when the system cannot tell
    std::string host;

    bool operator==(const ProcessIdentity&) const = default;
};

// This process.
const ProcessIdentity& this_process();

// The start stamp of a process on this machine, or empty when there is no such
// process (or the system does not say).
std::string process_start_stamp(long long pid);

// Whether the process still runs. Only a process on this machine can be
// checked; one on another host counts as alive (its claim ages out instead).
bool process_alive(const ProcessIdentity& owner);

}  // namespace jestrel
