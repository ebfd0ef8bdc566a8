#include "jestrel/net/browser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace jestrel::net {

namespace {

std::string_view trim_ascii(std::string_view s) {
    constexpr std::string_view BLANKS = " \t\r\n\v\f";
    const auto first = s.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(BLANKS) - first + 1);
}

std::string browser_program() {
    if (const char* value = std::getenv("BROWSER")) {
        const std::string_view program = trim_ascii(value);
        if (!program.empty()) return std::string(program);
    }
#ifdef __APPLE__
    return "open";
#else
    return "xdg-open";
#endif
}

// Owns the spawn attributes and file actions for one launch.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attr_);
        // The browser must not read our terminal, and must not inherit our sockets:
        // a browser that outlives the sign-in would otherwise keep the listener's
        // port (or a database file) open for as long as it runs.
        posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
        posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
#endif
        // We ignore SIGPIPE and block signals on some threads; the browser should
        // start with the defaults.
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr_, &none);
        sigset_t all;
        sigfillset(&all);
        posix_spawnattr_setsigdefault(&attr_, &all);
        short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
        flags |= POSIX_SPAWN_SETSID;
#endif
        posix_spawnattr_setflags(&attr_, flags);
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attr_);
        posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attr() const { return &attr_; }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

}  // namespace

bool open_browser(const std::string& url, std::chrono::milliseconds early_failure_window) {
    std::string program = browser_program();
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};

    pid_t pid = 0;
    {
        const SpawnSetup setup;
        // glibc reports a failed exec (missing program, no permission) here.
        if (posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), argv, environ) != 0) return false;
    }

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + early_failure_window;
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        // Someone else reaped it (SIGCHLD set to SIG_IGN): it did start.
        if (done < 0 && errno != EINTR) return true;
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // Still running: a browser may run for hours. Reap it whenever it ends.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace jestrel::net
