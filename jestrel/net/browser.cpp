#include "jestrel/net/browser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>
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

// Every "%s" of a word becomes the address and every "%%" a single "%"; says
// whether the word held a "%s".
bool substitute(std::string& word, const std::string& url) {
    std::string out;
    bool used = false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] == '%' && i + 1 < word.size() && (word[i + 1] == 's' || word[i + 1] == '%')) {
            if (word[i + 1] == 's') {
                out += url;
                used = true;
            } else {
                out += '%';
            }
            ++i;
        } else {
            out += word[i];
        }
    }
    word = std::move(out);
    return used;
}

// Owns the spawn attributes and file actions for one launch.
class SpawnSetup {
public:
    explicit SpawnSetup(bool keep_terminal) {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attr_);
        // A detached browser must not read our terminal. No browser may inherit
        // our sockets: one that outlives the sign-in would otherwise keep the
        // listener's port (or a database file) open for as long as it runs.
        if (!keep_terminal) posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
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
        if (!keep_terminal) flags |= POSIX_SPAWN_SETSID;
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

// Starts one command; true when it counts as started (see open_browser).
bool launch(std::vector<std::string> words, bool keep_terminal, std::chrono::milliseconds early_failure_window) {
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    {
        const SpawnSetup setup(keep_terminal);
        // glibc reports a failed exec (missing program, no permission) here.
        if (posix_spawnp(&pid, argv[0], setup.actions(), setup.attr(), argv.data(), environ) != 0) return false;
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

bool browser_variable_set() {
    const char* value = std::getenv("BROWSER");
    return value != nullptr && !trim_ascii(value).empty();
}

}  // namespace

std::optional<std::vector<std::string>> split_command(std::string_view command) {
    constexpr std::string_view BLANKS = " \t\r\n\v\f";
    // What a backslash may escape inside double quotes, as in a shell.
    constexpr std::string_view ESCAPABLE_IN_DOUBLE = "\"\\$`";
    enum class Quote { None, Single, Double };
    Quote quote = Quote::None;
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;  // a word has begun (an empty "" is a word too)
    for (std::size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        switch (quote) {
            case Quote::Single:
                if (c == '\'') quote = Quote::None;
                else word += c;
                break;
            case Quote::Double:
                if (c == '"') {
                    quote = Quote::None;
                } else if (c == '\\' && i + 1 < command.size() &&
                           ESCAPABLE_IN_DOUBLE.find(command[i + 1]) != std::string_view::npos) {
                    word += command[++i];
                } else {
                    word += c;
                }
                break;
            case Quote::None:
                if (BLANKS.find(c) != std::string_view::npos) {
                    if (in_word) words.push_back(std::exchange(word, {}));
                    in_word = false;
                    break;
                }
                in_word = true;
                if (c == '\'') {
                    quote = Quote::Single;
                } else if (c == '"') {
                    quote = Quote::Double;
                } else if (c == '\\') {
                    if (i + 1 == command.size()) return std::nullopt;
                    word += command[++i];
                } else {
                    word += c;
                }
                break;
        }
    }
    if (quote != Quote::None) return std::nullopt;
    if (in_word) words.push_back(std::move(word));
    return words;
}

std::vector<std::vector<std::string>> browser_commands(const std::string& url) {
    std::vector<std::vector<std::string>> commands;
    if (browser_variable_set()) {
        const std::string_view list = std::getenv("BROWSER");
        std::size_t begin = 0;
        while (begin <= list.size()) {
            const std::size_t colon = std::min(list.find(':', begin), list.size());
            std::optional<std::vector<std::string>> words = split_command(list.substr(begin, colon - begin));
            begin = colon + 1;
            if (!words || words->empty()) continue;
            bool placed = false;
            for (std::string& word : *words) placed = substitute(word, url) || placed;
            if (!placed) words->push_back(url);
            commands.push_back(std::move(*words));
        }
        return commands;
    }
#ifdef __APPLE__
    commands.push_back({"open", url});
#else
    commands.push_back({"xdg-open", url});
#endif
    return commands;
}

bool open_browser(const std::string& url, std::chrono::milliseconds early_failure_window) {
    // Only a browser the user named may be a text-mode one that needs the terminal.
    const bool keep_terminal = browser_variable_set() && ::isatty(STDIN_FILENO) == 1;
    for (std::vector<std::string>& command : browser_commands(url))
        if (launch(std::move(command), keep_terminal, early_failure_window)) return true;
    return false;
}

}  // namespace jestrel::net
