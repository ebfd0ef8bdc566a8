#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <climits>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "jestrel/core/config.h"
#include "tests/support/temp_home.h"

namespace jestrel {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

class SettingsTest : public testing::TempHomeTest {};

TEST_F(SettingsTest, LoadWithoutFileGivesDefaultsAndCreatesFolders) {
    const Settings settings = Settings::load();
    EXPECT_EQ(settings.values(), DEFAULT_SETTINGS);
    EXPECT_EQ(DEFAULT_SETTINGS.size(), 22u);
    EXPECT_TRUE(fs::is_directory(home()));
    EXPECT_TRUE(fs::is_directory(home() / "audio"));
    EXPECT_TRUE(fs::is_directory(home() / "logs"));
    EXPECT_FALSE(fs::exists(home() / "settings.json"));
}

TEST_F(SettingsTest, EveryPathLiesInsideJestrelHome) {
    const AppPaths& p = app_paths();
    EXPECT_EQ(p.APP_DIR, home());
    for (const fs::path& path : {p.SETTINGS_PATH, p.SECRETS_PATH, p.DB_PATH, p.AUDIO_DIR, p.LOG_DIR})
        EXPECT_EQ(path.parent_path(), home()) << path;
    EXPECT_EQ(p.DB_PATH.filename(), "jokes.db");
}

TEST(AppPathsTest, EmptyJestrelHomeMeansWorkingFolderAndUnsetMeansHomeFolder) {
    {
        testing::ScopedEnv env("JESTREL_HOME", "");
        EXPECT_EQ(AppPaths::from_environment().APP_DIR, fs::current_path());
    }
    testing::ScopedEnv env("JESTREL_HOME", nullptr);
    testing::ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(AppPaths::from_environment().APP_DIR, fs::path("/home/someone/.jestrel_ai"));
}

TEST_F(SettingsTest, FileMembersReplaceDefaultsAndExtraKeysSurviveSaveInOrder) {
    write_text(home() / "settings.json",
               R"({"zz_extra": {"a": [1]}, "dry_run": false, "styles": ["tech"], "image_mode": null})");
    Settings settings = Settings::load();
    EXPECT_EQ(settings.get("dry_run"), false);
    EXPECT_EQ(settings.get("styles"), Json::array({"tech"}));  // lists are replaced, not merged
    EXPECT_TRUE(settings.get("image_mode", "ai").is_null());  // a stored null wins
    EXPECT_EQ(settings.get("post_times"), DEFAULT_SETTINGS["post_times"]);

    settings.save();
    const Json saved = Json::parse(read_text(home() / "settings.json"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : saved.items()) keys.push_back(key);
    std::vector<std::string> expected;
    for (const auto& [key, value] : DEFAULT_SETTINGS.items()) expected.push_back(key);
    expected.push_back("zz_extra");
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(saved["zz_extra"], Json::parse(R"({"a": [1]})"));
}

TEST_F(SettingsTest, UnusableFilesLoadDefaultsAndStayUntouchedUntilSave) {
    const std::vector<std::string> contents = {
        "[1, 2]", "42", "{\"dry_run\": fal", "", "\xff{\"dry_run\": false}", "null", std::string(100000, '['),
    };
    for (const std::string& content : contents) {
        write_text(home() / "settings.json", content);
        EXPECT_EQ(Settings::load().values(), DEFAULT_SETTINGS) << content.substr(0, 20);
        EXPECT_EQ(read_text(home() / "settings.json"), content);
    }
    fs::remove(home() / "settings.json");
    fs::create_directory(home() / "settings.json");  // unreadable as a file
    EXPECT_EQ(Settings::load().values(), DEFAULT_SETTINGS);
}

TEST_F(SettingsTest, SaveWritesTheExactFileLayout) {
    Settings settings;
    settings.set("hashtags", "caf\u00e9 \U0001F600");
    settings.set("enabled_platforms", Json::array());
    settings.set("extra", Json::array({"a", 2}));
    settings.save();
    const std::string text = read_text(home() / "settings.json");
    EXPECT_THAT(text, ::testing::StartsWith("{\n  \"ai_provider\": \"auto\",\n"));
    EXPECT_THAT(text, ::testing::HasSubstr("  \"post_times\": [\n    \"10:00\",\n    \"14:00\",\n    \"20:00\"\n  ],\n"));
    EXPECT_THAT(text, ::testing::HasSubstr("  \"enabled_platforms\": [],\n"));
    EXPECT_THAT(text, ::testing::HasSubstr("\"hashtags\": \"caf\\u00e9 \\ud83d\\ude00\",\n"));
    EXPECT_THAT(text, ::testing::EndsWith("  \"extra\": [\n    \"a\",\n    2\n  ]\n}"));
    EXPECT_EQ(Settings::load().get("hashtags"), "caf\u00e9 \U0001F600");
}

TEST_F(SettingsTest, SaveReplacesTheFileAtomicallyAndLeavesNoTemporaryFiles) {
    Settings settings;
    settings.save();
    ::chmod((home() / "settings.json").c_str(), 0640);
    settings.set("dry_run", false);
    settings.save();
    struct stat info {};
    ASSERT_EQ(::stat((home() / "settings.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);  // a user's chosen mode survives the rewrite
    for (const auto& entry : fs::directory_iterator(home()))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

TEST_F(SettingsTest, SaveFailureReachesTheCallerAndLeavesNoDebris) {
    fs::create_directory(home() / "settings.json.lock");  // the lock cannot be taken
    Settings settings;
    EXPECT_THROW(settings.save(), std::system_error);
    EXPECT_FALSE(fs::exists(home() / "settings.json"));
    for (const auto& entry : fs::directory_iterator(home()))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

// A file the program cannot read is the user's settings gone wrong: every
// load says so, and the next save keeps it aside instead of writing over it.
TEST_F(SettingsTest, AnUnreadableFileIsToldOnEveryLoadAndKeptAsideAtTheNextSave) {
    std::vector<std::string> notices;
    Settings::set_notice_handler([&](const std::string& message) { notices.push_back(message); });
    for (const std::string content : {"{\"dry_run\": fal", "\xff{\"dry_run\": false}", "[1]", "<folder>"}) {
        notices.clear();
        for (const auto& entry : fs::directory_iterator(home()))
            if (entry.path().filename().string().starts_with("settings.json")) fs::remove_all(entry.path());
        if (content == "<folder>")
            fs::create_directory(home() / "settings.json");
        else
            write_text(home() / "settings.json", content);

        Settings settings = Settings::load();
        Settings::load();
        ASSERT_EQ(notices.size(), 2u) << content;
        EXPECT_THAT(notices[0], ::testing::HasSubstr("cannot be read, so the default settings are in use"));
        EXPECT_TRUE(Settings::file_problem());

        settings.set("hashtags", "#kept");
        settings.save();
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(home()))
            if (entry.path().filename().string().starts_with("settings.json.broken-")) aside.push_back(entry.path());
        ASSERT_EQ(aside.size(), 1u) << content;
        if (content != "<folder>") {
            EXPECT_EQ(read_text(aside[0]), content);
        }
        EXPECT_THAT(notices.back(), ::testing::HasSubstr("it was kept as " + aside[0].string()));
        EXPECT_EQ(Settings::load().get("hashtags"), "#kept");
        EXPECT_FALSE(Settings::file_problem());
    }
    Settings::set_notice_handler({});
}

// Two processes that each change their own key keep both changes: each save
// re-reads the file under the lock and writes only its own change.
TEST_F(SettingsTest, SavesOfDifferentKeysFromTwoProcessesBothSurvive) {
    Settings early = Settings::load();  // loaded before the other saves
    constexpr int ROUNDS = 40;
    std::vector<pid_t> children;
    for (const char* name : {"a", "b"}) {
        const pid_t child = ::fork();
        if (child == 0) {
            for (int i = 0; i < ROUNDS; ++i) {
                Settings settings = Settings::load();
                settings.set(std::string(name) + std::to_string(i), i);
                settings.save();
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    early.set("dry_run", false);
    early.save();
    const Settings after = Settings::load();
    for (const char* name : {"a", "b"})
        for (int i = 0; i < ROUNDS; ++i) EXPECT_EQ(after.get(std::string(name) + std::to_string(i)), i) << name << i;
    EXPECT_EQ(after.get("dry_run"), false);
}

TEST(SettingsGetTest, StoredValueThenDefaultThenFallback) {
    Settings settings;
    EXPECT_EQ(settings.get("image_mode", "ai"), "card");
    EXPECT_EQ(settings.get("auto_image_on_approve", true), false);
    EXPECT_EQ(settings.get("no_such_key", 7), 7);
    EXPECT_TRUE(settings.get("no_such_key").is_null());
    settings.set("no_such_key", "x");
    EXPECT_EQ(settings.get("no_such_key", 7), "x");
    Settings copy = settings;
    copy.set("no_such_key", "y");
    EXPECT_EQ(settings.get("no_such_key"), "x");  // snapshots are independent
}

TEST(SettingsGetTest, ConcurrentGetAndSetSeeWholeValues) {
    Settings settings;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) settings.set("styles", Json::array({"tech", std::to_string(i)}));
        stop = true;
    });
    while (!stop) {
        const Json styles = settings.get("styles");
        ASSERT_TRUE(styles.is_array());
        ASSERT_TRUE(styles.size() == 2 || styles == DEFAULT_SETTINGS["styles"]);
    }
    writer.join();
}

struct LocalWriterCase {
    const char* name;
    Json stored;
    std::string expected;
};

// Failure lines name the case, not the bytes of the record.
void PrintTo(const LocalWriterCase& c, std::ostream* out) { *out << c.name; }

class LocalAiUrlTest : public testing::TempHomeTest, public ::testing::WithParamInterface<LocalWriterCase> {};

TEST_P(LocalAiUrlTest, AnswersOnlyLocalAddresses) {
    Settings settings;
    settings.set("local_ai_url", GetParam().stored);
    settings.save();
    EXPECT_EQ(get_local_ai_url(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalAiUrlTest,
    ::testing::Values(
        LocalWriterCase{"Lan", "http://192.168.1.20:11434/api/generate", "http://localhost:11434/api/generate"},
        LocalWriterCase{"Trimmed", "  http://127.0.0.1:9999/api/generate \n", "http://127.0.0.1:9999/api/generate"},
        LocalWriterCase{"PlainPrefix", "http://localhost.example.com/x", "http://localhost.example.com/x"},
        LocalWriterCase{"Https", "https://localhost:11434/api/generate", "http://localhost:11434/api/generate"},
        LocalWriterCase{"Null", nullptr, "http://localhost:11434/api/generate"},
        LocalWriterCase{"False", false, "http://localhost:11434/api/generate"},
        LocalWriterCase{"Empty", "", "http://localhost:11434/api/generate"}),
    [](const auto& info) { return std::string(info.param.name); });

class LocalAiModelTest : public testing::TempHomeTest, public ::testing::WithParamInterface<LocalWriterCase> {};

TEST_P(LocalAiModelTest, FallsBackForBlankValues) {
    Settings settings;
    settings.set("ollama_model", GetParam().stored);
    settings.save();
    EXPECT_EQ(get_local_ai_model(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, LocalAiModelTest,
                         ::testing::Values(LocalWriterCase{"Blanks", "   ", "llama3.1"},
                                           LocalWriterCase{"Null", nullptr, "llama3.1"},
                                           LocalWriterCase{"Zero", 0, "llama3.1"},
                                           LocalWriterCase{"Trimmed", " mistral:7b ", "mistral:7b"},
                                           LocalWriterCase{"Number", 7, "7"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SettingAsIntTest, NumbersTruncateAndStayInRangeTextsParseOthersFallBack) {
    const std::vector<std::pair<Json, int>> rows = {
        {3, 3},          {3.9, 3},        {-3.9, -3},        {"12", 12},  {" 7", 7},
        {1e12, INT_MAX}, {-1e12, INT_MIN}, {1e308, INT_MAX}, {"x", 99},   {"99999999999", 99},
        {true, 99},      {nullptr, 99},   {Json::array(), 99},
    };
    for (const auto& [value, expected] : rows) EXPECT_EQ(setting_as_int(value, 99), expected) << value.dump();
}

TEST(CredentialTablesTest, AllSecretNamesIsTheOrderedUnion) {
    const std::vector<std::string> expected = {
        "TWITTER_API_KEY", "TWITTER_API_SECRET", "TWITTER_ACCESS_TOKEN", "TWITTER_ACCESS_TOKEN_SECRET",
        "FACEBOOK_PAGE_ID", "FACEBOOK_PAGE_ACCESS_TOKEN", "INSTAGRAM_BUSINESS_ACCOUNT_ID",
        "INSTAGRAM_ACCESS_TOKEN", "THREADS_USER_ID", "THREADS_ACCESS_TOKEN", "OPENAI_API_KEY",
        "ANTHROPIC_API_KEY", "GEMINI_API_KEY", "ELEVENLABS_API_KEY", "IMGBB_API_KEY",
        "TWITTER_OAUTH_CLIENT_ID", "TWITTER_OAUTH_CLIENT_SECRET", "META_APP_ID", "META_APP_SECRET",
        "THREADS_APP_ID", "THREADS_APP_SECRET", "TWITTER_OAUTH_ACCESS_TOKEN", "TWITTER_OAUTH_REFRESH_TOKEN",
        "TWITTER_OAUTH_EXPIRES_AT", "THREADS_OAUTH_EXPIRES_AT"};
    EXPECT_EQ(ALL_SECRET_NAMES, expected);
    EXPECT_EQ(fields_for(PLATFORM_FIELDS, "facebook").size(), 2u);
    EXPECT_TRUE(fields_for(PLATFORM_FIELDS, "tiktok").empty());
    EXPECT_EQ(CONNECTOR_PLATFORMS.back(), "tiktok");
}

}  // namespace
}  // namespace jestrel

namespace jestrel {
namespace {

TEST(SharedSettingsTest, ReadersSeeAWholeRecordWhileItIsSwapped) {
    SharedSettings shared(std::make_shared<Settings>());
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        for (int i = 0; i < 500; ++i) {
            auto record = std::make_shared<Settings>();
            record->set("dry_run", i % 2 == 0);
            record->set("hashtags", i % 2 == 0 ? "even" : "odd");
            shared.replace(record);
        }
        stop = true;
    });
    while (!stop) {
        const auto record = shared.current();  // one record for both reads
        const bool even = record->get("dry_run").get<bool>();
        const std::string tags = record->get("hashtags").get<std::string>();
        ASSERT_TRUE(tags == "#JestrelAI #Quipforge" || tags == (even ? "even" : "odd"));
    }
    swapper.join();
    EXPECT_EQ(shared.get("hashtags"), "odd");
}

}  // namespace
}  // namespace jestrel
