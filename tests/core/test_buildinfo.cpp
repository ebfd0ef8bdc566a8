#include <regex>

#include <gtest/gtest.h>

#include "jestrel/core/buildinfo.h"
#include "jestrel/core/config.h"
#include "tests/support/temp_home.h"

namespace jestrel::buildinfo {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

TEST(RunLayoutTest, TellsInstalledBuildsFromSourceRuns) {
    testing::TempDir dir;
    const fs::path project = dir.path() / "src";

    fs::create_directories(dir.path() / "build" / "bin");
    const RunLayout source = detect_run_layout(dir.path() / "build" / "bin" / "jestrel", project);
    EXPECT_FALSE(source.installed);
    EXPECT_EQ(source.assets_root, project);
    EXPECT_EQ(source.stamp_dir, project / "jestrel");

    fs::create_directories(dir.path() / "usr" / "bin");
    fs::create_directories(dir.path() / "usr" / "share" / "jestrel-ai");
    write_text(dir.path() / "usr" / "bin" / "jestrel", "");
    fs::create_symlink(dir.path() / "usr" / "bin" / "jestrel", dir.path() / "link-to-jestrel");
    const RunLayout installed = detect_run_layout(dir.path() / "link-to-jestrel", project);
    EXPECT_TRUE(installed.installed);  // links are resolved first
    EXPECT_EQ(installed.assets_root, fs::canonical(dir.path() / "usr" / "share" / "jestrel-ai"));

    fs::create_directories(dir.path() / "flat");
    write_text(dir.path() / "flat" / STAMP_NAME, "fingerprint=abc\n");
    const RunLayout flat = detect_run_layout(dir.path() / "flat" / "jestrel", project);
    EXPECT_TRUE(flat.installed);
    EXPECT_EQ(flat.assets_root, fs::canonical(dir.path() / "flat"));
}

TEST(DescribeTest, InstalledBuildsShowTheStampOrPlaceholders) {
    testing::TempDir dir;
    RunLayout layout{true, dir.path(), dir.path()};
    EXPECT_EQ(describe(layout), "build ???????? (unknown date)");

    write_text(dir.path() / STAMP_NAME, "fingerprint = 0123456789ab\r\nextra=kept\nno equals sign\n");
    EXPECT_EQ(describe(layout), "build 0123456789ab (unknown date)");
    EXPECT_EQ(read_stamp(dir.path()), (Stamp{{"fingerprint", "0123456789ab"}, {"extra", "kept"}}));

    const Stamp written = write_stamp(dir.path());
    EXPECT_EQ(read_stamp(dir.path()), written);
    EXPECT_TRUE(std::regex_match(written.at("built"), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d UTC)")));
    EXPECT_EQ(written.at("fingerprint"), source_fingerprint());
    EXPECT_EQ(describe(layout), "build " + written.at("fingerprint") + " (" + written.at("built") + ")");
    EXPECT_EQ(testing::read_text(dir.path() / STAMP_NAME),
              "built=" + written.at("built") + "\nfingerprint=" + written.at("fingerprint") + "\n");

    EXPECT_EQ(describe(RunLayout{false, dir.path(), dir.path()}), "source build " + source_fingerprint());
    EXPECT_FALSE(is_stale());
}

class FingerprintTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    fs::path root() const { return dir.path() / "tree"; }
    std::string fingerprint() const { return source_fingerprint(root() / "jestrel", root()); }

    void SetUp() override {
        fs::create_directories(root() / "jestrel" / "social");
        write_text(root() / "jestrel" / "config.cpp", "int a;");
        write_text(root() / "jestrel" / "social" / "x.h", "int b;");
        write_text(root() / "main.cpp", "int main() {}");
    }
};

TEST_F(FingerprintTest, FollowsContentAndNamesNotTimestampsOrLocation) {
    const std::string original = fingerprint();
    EXPECT_TRUE(std::regex_match(original, std::regex("[0-9a-f]{12}")));

    fs::last_write_time(root() / "jestrel" / "config.cpp", fs::file_time_type::clock::now() - std::chrono::hours(5));
    EXPECT_EQ(fingerprint(), original);
    write_text(root() / "jestrel" / "notes.md", "not code");
    fs::create_directories(root() / "jestrel" / ".cache");
    write_text(root() / "jestrel" / ".cache" / "gen.cpp", "generated");
    EXPECT_EQ(fingerprint(), original);

    fs::copy(root(), dir.path() / "copy", fs::copy_options::recursive);
    EXPECT_EQ(source_fingerprint(dir.path() / "copy" / "jestrel", dir.path() / "copy"), original);

    write_text(root() / "jestrel" / "config.cpp", "int a; ");
    const std::string edited = fingerprint();
    EXPECT_NE(edited, original);
    fs::rename(root() / "jestrel" / "config.cpp", root() / "jestrel" / "settings.cpp");
    const std::string renamed = fingerprint();
    EXPECT_NE(renamed, edited);
    fs::rename(root() / "jestrel" / "settings.cpp", root() / "jestrel" / "social" / "settings.cpp");
    EXPECT_NE(fingerprint(), renamed);
    write_text(root() / "main.cpp", "int main() { return 1; }");
    EXPECT_NE(fingerprint(), renamed);
}

}  // namespace
}  // namespace jestrel::buildinfo
