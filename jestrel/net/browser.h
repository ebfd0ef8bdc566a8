#pragma once

#include <chrono>
#include <string>

// Opening a page in the user's web browser.
namespace jestrel::net {

// Opens `url` in the system browser without waiting for the browser to finish.
//
// The browser is the program named by the BROWSER environment variable when that
// is set and not blank (the usual Unix convention; the whole value is one program,
// a path or a name looked up in PATH, run without a shell with the URL as its only
// argument, so nothing in the URL is ever interpreted), otherwise the desktop's
// default opener (xdg-open, or `open` on macOS).
//
// Returns false when nothing could be started: the program is missing or not
// executable, or it ended with a failure (a non-zero exit status or a signal)
// within `early_failure_window`. That window exists because launchers such as
// xdg-open, or a wrapper script whose browser is missing (exit status 127), fail
// within milliseconds; reporting that lets the caller show the URL for pasting
// instead of waiting for a browser that never came. A program still running at
// the end of the window, or one that exited with status 0 (a launcher that handed
// the URL to a running browser), counts as started. A child still running is
// reaped in the background when it ends, so no zombie stays behind.
//
// The browser gets its own session (Ctrl-C in our terminal does not reach it),
// stdin from /dev/null, default signal handling and no descriptor of ours other
// than stdout and stderr.
bool open_browser(const std::string& url,
                  std::chrono::milliseconds early_failure_window = std::chrono::milliseconds(500));

}  // namespace jestrel::net
