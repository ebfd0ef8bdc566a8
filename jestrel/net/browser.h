#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Opening a page in the user's web browser.
namespace jestrel::net {

// The commands that open `url`, in the order they are tried, each as its
// program and arguments.
//
// BROWSER, when it holds anything but blanks, is a list of commands separated
// by ":" (the convention shared by many Unix programs), tried in order until one
// starts. Each command is split into words the way a shell splits them, without
// a shell: blanks separate words, single and double quotes keep blanks inside a
// word, a backslash takes the next character literally; nothing is expanded. In
// every word "%s" becomes the address and "%%" a single "%"; a command with no
// "%s" gets the address as its last argument. Empty entries ("a::b", a trailing
// ":") are skipped, and so is an entry with an unclosed quote.
//
// Without BROWSER the desktop's default opener is the only command: xdg-open, or
// `open` on macOS.
std::vector<std::vector<std::string>> browser_commands(const std::string& url);

// Splits one command into words as described above; nullopt for an unclosed
// quote or a trailing backslash.
std::optional<std::vector<std::string>> split_command(std::string_view command);

// Opens `url` with the first command of browser_commands() that starts, without
// waiting for the browser to finish. Nothing in the address is ever interpreted
// by a shell.
//
// A command has not started when its program is missing or not executable, or
// when it ended with a failure (a non-zero exit status or a signal) within
// `early_failure_window`. That window exists because launchers such as xdg-open,
// or a wrapper script whose browser is missing (exit status 127), fail within
// milliseconds; reporting that lets the next command have its turn, and lets
// the caller show the address for pasting when none is left. A program still
// running at the end of the window, or one that exited with status 0 (a launcher
// that handed the address to a running browser), counts as started. A child
// still running is reaped in the background when it ends, so no zombie stays
// behind. Returns false when no command started.
//
// A browser from BROWSER started while our standard input is a terminal keeps
// that terminal, as a shell would run it, so that a text-mode browser (w3m,
// lynx) can be used on a machine reached over SSH. Otherwise (the desktop's
// opener, or no terminal) the browser gets its own session (Ctrl-C in our
// terminal does not reach it) and stdin from /dev/null. Either way it starts
// with default signal handling and no descriptor of ours beyond the three
// standard ones.
bool open_browser(const std::string& url,
                  std::chrono::milliseconds early_failure_window = std::chrono::milliseconds(500));

}  // namespace jestrel::net
