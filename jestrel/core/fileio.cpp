#include "jestrel/core/fileio.h"
#include "jestrel/core/timestamps.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jestrel {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { close(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    int close() {
        int rc = 0;
        if (fd_ >= 0) rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

std::string temporary_name_for(const fs::path& path) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(random()));
    std::string name = ".";
    name.append(path.filename().string()).append(".").append(suffix).append(".tmp");
    return name;
}

mode_t mode_for_new_file(const fs::path& path) {
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0) return existing.st_mode & 07777;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

void write_all(int fd, std::string_view content, const fs::path& path) {
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot write", path);
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
}

void sync_directory(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // best effort: the rename itself already happened
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

void write_file_atomically(const fs::path& path, std::string_view content,
                           std::optional<mode_t> forced_mode) {
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const fs::path temporary = dir / temporary_name_for(path);
    const mode_t mode = forced_mode ? *forced_mode : mode_for_new_file(path);

    FileDescriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw_errno("cannot create", temporary);
    try {
        // fchmod ignores the umask, so a forced 0600 is exactly 0600.
        if (::fchmod(fd.get(), mode) != 0) throw_errno("cannot set the mode of", temporary);
        write_all(fd.get(), content, temporary);
        if (::fsync(fd.get()) != 0) throw_errno("cannot flush", temporary);
        if (fd.close() != 0) throw_errno("cannot close", temporary);
        if (::rename(temporary.c_str(), path.c_str()) != 0) throw_errno("cannot replace", path);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    sync_directory(dir);
}

std::optional<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
    // O_NONBLOCK keeps a FIFO from hanging the open; only regular files are read.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (static_cast<std::size_t>(info.st_size) > max_bytes) return std::nullopt;

    std::string content;
    content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        if (content.size() + static_cast<std::size_t>(got) > max_bytes) return std::nullopt;
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return content;
}

FileLock::FileLock(const std::filesystem::path& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), "cannot lock " + path.string());
    }
}

FileLock::~FileLock() { ::close(fd_); }

std::filesystem::path keep_aside_as_broken(const std::filesystem::path& path) {
    const std::string stamp = local_time_text("%Y%m%d-%H%M%S", std::time(nullptr));
    std::filesystem::path aside = path.string() + ".broken-" + stamp;
    std::error_code ec;
    for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(aside, ec)); ++n)
        aside = path.string() + ".broken-" + stamp + "-" + std::to_string(n);
    if (::rename(path.c_str(), aside.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot move the unreadable " + path.string() + " aside");
    return aside;
}

}  // namespace jestrel
