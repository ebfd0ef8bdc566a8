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

}  // namespace jestrel
