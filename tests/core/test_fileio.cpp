/*
 * Checks the atomic file writer and the size-limited reader. The writer tests expect the requested
 * permission bits under any umask. They also expect a large file to be replaced whole by a short
 * one, and a failed write to leave the previous file and no stray temporary file. The reader test
 * expects an empty optional, returned without blocking, for a FIFO, a symlink to an endless
 * device, a directory, a missing path and a file larger than the limit.
 */
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "jestrel/core/fileio.h"
#include "tests/support/temp_home.h"

namespace jestrel {
namespace {

namespace fs = std::filesystem;

// Masks st_mode down to the permission, setuid, setgid and sticky bits, so a regular file with
// st_mode 0100600 gives 0600; info starts zeroed, so a failed stat gives 0.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

TEST(FileIoTest, ForcedModeHoldsWhateverTheUmask) {
    testing::TempDir dir;
    // The masks 0000, 0022 and 0777 range from no bits to every bit; the explicit 0600 must come
    // out the same each time, and the old umask is put back right after the write.
    for (mode_t mask : {0000, 0022, 0777}) {
        const mode_t old = ::umask(mask);
        write_file_atomically(dir.path() / "secrets.json", "{}", 0600);
        ::umask(old);
        EXPECT_EQ(mode_of(dir.path() / "secrets.json"), 0600u) << std::oct << mask;
        EXPECT_EQ(testing::read_text(dir.path() / "secrets.json"), "{}");
    }
}

TEST(FileIoTest, ReplacementIsWholeAndLeavesNoTemporaryFile) {
    testing::TempDir dir;
    const fs::path target = dir.path() / "settings.json";
    // A 1 << 20 = 1,048,576-byte file replaced by 5 bytes must read back exactly "short" with no
    // leftover tail, and the directory must then hold one entry, so no temporary file remains.
    write_file_atomically(target, std::string(1 << 20, 'a'));
    write_file_atomically(target, "short");
    EXPECT_EQ(testing::read_text(target), "short");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(FileIoTest, FailedWriteKeepsTheOldFile) {
    testing::TempDir dir;
    const fs::path target = dir.path() / "sub" / "file";
    EXPECT_THROW(write_file_atomically(target, "x"), std::system_error);  // missing folder
    fs::create_directory(dir.path() / "sub");
    write_file_atomically(target, "old");
    fs::create_directory(dir.path() / "sub" / "dir");
    EXPECT_THROW(write_file_atomically(dir.path() / "sub" / "dir", "x"), std::system_error);  // cannot replace
    EXPECT_EQ(testing::read_text(target), "old");
    // After the refused write over a directory, "sub" still holds exactly its two entries, file
    // and dir.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "sub"), fs::directory_iterator()), 2);
}

TEST(FileIoTest, ReadFileRefusesWhatIsNotARegularFileOrTooBig) {
    testing::TempDir dir;
    const fs::path fifo = dir.path() / "pipe.env";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(read_file(fifo).has_value());  // returns at once, nobody writes
    fs::create_symlink("/dev/zero", dir.path() / "zero.env");
    EXPECT_FALSE(read_file(dir.path() / "zero.env").has_value());
    EXPECT_FALSE(read_file(dir.path()).has_value());
    EXPECT_FALSE(read_file(dir.path() / "missing").has_value());
    testing::write_text(dir.path() / "big", std::string(2048, 'x'));
    EXPECT_FALSE(read_file(dir.path() / "big", 1024).has_value());
    EXPECT_EQ(read_file(dir.path() / "big", 4096)->size(), 2048u);
}

}  // namespace
}  // namespace jestrel
