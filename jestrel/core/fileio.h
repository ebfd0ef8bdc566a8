#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace jestrel {

// Replaces `path` with `content` so that readers see either the old file or the
// whole new one, never a torn write: the bytes go to a temporary file in the same
// folder, are flushed to disk, and the temporary file is renamed over the target.
//
// With `forced_mode`, the temporary file gets exactly that mode before any byte is
// written, whatever the umask. Without it, the new file keeps the mode of the file
// it replaces, or gets the usual 0666 less the umask when there was none.
// Throws std::system_error on failure; the old file is then left as it was.
void write_file_atomically(const std::filesystem::path& path, std::string_view content,
                           std::optional<mode_t> forced_mode = std::nullopt);

// Reads a whole regular file. Returns nullopt when it cannot be opened or read,
// or when it is larger than `max_bytes` (a guard against links to endless devices).
std::optional<std::string> read_file(const std::filesystem::path& path,
                                     std::size_t max_bytes = 64u << 20);

// Holds an exclusive flock on a lock file (created 0600 when missing) for its
// lifetime, so that every read-modify-write of the file it guards, by any
// process, runs alone. Throws std::system_error when the file cannot be opened
// or locked.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& path);
    ~FileLock();  // closing releases the lock
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
};

// Renames an unreadable file (or whatever else stands at `path`) to
// "<path>.broken-<local time stamp>", adding "-2", "-3" ... when that name is
// taken, and returns the new name. Throws std::system_error when it cannot.
std::filesystem::path keep_aside_as_broken(const std::filesystem::path& path);

}  // namespace jestrel
