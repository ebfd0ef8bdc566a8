#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

// The program's one log: the logger "jestrel" appending to LOG_DIR/jestrel.log,
// lines "YYYY-MM-DD HH:MM:SS,mmm LEVEL message" in local time, INFO and above.
// Messages are short key=value phrases with %s placeholders; secret values never
// go into them.
namespace jestrel::logging {

enum class Level { INFO, WARNING, ERROR };

// Attaches the file handler once per process; later calls only make sure the log
// folder exists. Every pipeline constructor runs it.
void configure_logging();

// Sends this process's log to `file` instead (tests give each case its own file).
void configure_logging_to(const std::filesystem::path& file);

// Detaches the file handler, as at process start. Only for tests.
void reset_logging_for_testing();

// The file the handler appends to, when one is attached.
std::optional<std::filesystem::path> log_file();

void write(Level level, std::string_view message);

// How a value reads in a log line: booleans as True/False, absent values as None.
inline std::string to_log_text(std::string_view s) { return std::string(s); }
inline std::string to_log_text(const char* s) { return s ? std::string(s) : "None"; }
inline std::string to_log_text(const std::string& s) { return s; }
inline std::string to_log_text(bool b) { return b ? "True" : "False"; }
template <typename T>
    requires std::is_arithmetic_v<T>
std::string to_log_text(T value) {
    std::ostringstream out;
    out << value;
    return out.str();
}
template <typename T>
std::string to_log_text(const std::optional<T>& value) {
    return value ? to_log_text(*value) : "None";
}
inline std::string to_log_text(std::nullopt_t) { return "None"; }

// Replaces each "%s" in `pattern` by the next argument, in order.
std::string format_message(std::string_view pattern, const std::string* args, std::size_t count);

template <typename... Args>
void log(Level level, std::string_view pattern, const Args&... args) {
    const std::string texts[] = {std::string(), to_log_text(args)...};
    write(level, format_message(pattern, texts + 1, sizeof...(Args)));
}

template <typename... Args>
void info(std::string_view pattern, const Args&... args) {
    log(Level::INFO, pattern, args...);
}

template <typename... Args>
void warning(std::string_view pattern, const Args&... args) {
    log(Level::WARNING, pattern, args...);
}

}  // namespace jestrel::logging
