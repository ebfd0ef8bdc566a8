// The secret store without a system keyring: the environment, an in-memory
// credential store standing in for the keyring, and the 0600 fallback file;
// key-file parsing, discovery and import. The real Secret Service is exercised
// by tests/keyring.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "jestrel/core/config.h"
#include "jestrel/core/secrets.h"
#include "tests/support/temp_home.h"

namespace jestrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TempHomeTest;
using testing::read_text;
using testing::write_text;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Keeps entries in memory and can be told to fail like a broken keyring.
class FakeCredentialStore : public CredentialStore {
public:
    // Keyed by (service, user); tests seed and read this map directly to see which service name a
    // store used.
    std::map<std::pair<std::string, std::string>, std::string> entries;
    // These flags make store() report failure and lookup() find nothing, without touching entries.
    bool fail_store = false;
    bool fail_lookup = false;

    std::optional<std::string> lookup(std::string_view service, std::string_view user) override {
        if (fail_lookup) return std::nullopt;
        auto it = entries.find({std::string(service), std::string(user)});
        if (it == entries.end()) return std::nullopt;
        return it->second;
    }
    bool store(std::string_view service, std::string_view user, std::string_view password) override {
        if (fail_store) return false;
        entries[{std::string(service), std::string(user)}] = std::string(password);
        return true;
    }
    void remove(std::string_view service, std::string_view user) override {
        entries.erase({std::string(service), std::string(user)});
    }

    // Locked: nothing can be read or written, but entries are known to exist.
    bool is_locked = false;
    // Counts unlock() calls so a test can check how often a store asked for one.
    int unlock_calls = 0;
    bool locked() override { return is_locked; }
    bool unlock() override {
        ++unlock_calls;
        is_locked = false;
        return true;
    }
    // True only while locked and only for names already held, so a store can tell a locked entry
    // from an absent one.
    bool has_locked_entry(std::string_view service, std::string_view user) override {
        return is_locked && entries.contains({std::string(service), std::string(user)});
    }
};

class SecretsTest : public TempHomeTest {
protected:
    fs::path secrets_path() const { return app_paths().SECRETS_PATH; }

    // The fallback file as JSON; null when it does not exist.
    Json file_content() const {
        if (!fs::exists(secrets_path())) return nullptr;
        return Json::parse(read_text(secrets_path()));
    }

    fs::path write_key_file(const std::string& name, const std::string& content) const {
        const fs::path path = home() / name;
        write_text(path, content);
        return path;
    }

private:
    // Keys exported in the developer's shell must not leak into the cases.
    std::vector<std::unique_ptr<ScopedEnv>> cleared_env_ = [] {
        // An immediately invoked lambda in the member initializer unsets every known secret name
        // and the keyring service override before any test body runs. Each fixture instance keeps
        // these ScopedEnv objects for its whole life.
        std::vector<std::unique_ptr<ScopedEnv>> cleared;
        for (const std::string& name : ALL_SECRET_NAMES) cleared.push_back(std::make_unique<ScopedEnv>(name, nullptr));
        cleared.push_back(std::make_unique<ScopedEnv>("JESTREL_KEYRING_SERVICE", nullptr));
        return cleared;
    }();
};

// ---- get, set and where values live ----

TEST_F(SecretsTest, EnvironmentWinsTrimmedAndSetDoesNotChangeIt) {
    auto keyring = std::make_shared<FakeCredentialStore>();
    keyring->entries[{"JestrelAI", "OPENAI_API_KEY"}] = "sk-keyring";
    SecretStore store(keyring);
    ScopedEnv env("OPENAI_API_KEY", "  sk-env \t");

    // The environment value "  sk-env \t" is trimmed to "sk-env" and wins over the keyring entry.
    EXPECT_EQ(store.get("OPENAI_API_KEY"), "sk-env");
    EXPECT_EQ(store.origin("OPENAI_API_KEY"), SecretStore::Origin::Environment);

    // set still writes the keyring under the default service, yet get keeps returning the
    // environment value.
    store.set("OPENAI_API_KEY", "sk-saved");
    EXPECT_EQ((keyring->entries[{"JestrelAI", "OPENAI_API_KEY"}]), "sk-saved");
    EXPECT_EQ(store.get("OPENAI_API_KEY"), "sk-env");
}

TEST_F(SecretsTest, WithoutKeyringSetWritesOwnerOnlyFileWhateverTheUmask) {
    // Each umask, from no bits to all bits, must still give a 0600 file whose value is trimmed, "
    // sk-file  " becoming "sk-file"; the file is removed first so every pass creates it anew.
    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0777}}) {
        SCOPED_TRACE(mask);
        fs::remove(secrets_path());
        SecretStore store(nullptr);
        const mode_t old_mask = ::umask(mask);
        store.set("OPENAI_API_KEY", "  sk-file  ");
        ::umask(old_mask);

        struct stat info {};
        ASSERT_EQ(::stat(secrets_path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        EXPECT_EQ(file_content(), Json({{"OPENAI_API_KEY", "sk-file"}}));
        EXPECT_EQ(store.get("OPENAI_API_KEY"), "sk-file");
        EXPECT_EQ(store.origin("OPENAI_API_KEY"), SecretStore::Origin::File);
    }
    // Beside the file only its lock and the record of names the keyring missed
    // are left behind, and neither holds a value.
    for (const auto& entry : fs::directory_iterator(home())) {
        // Directories and the secrets file itself are skipped; every other file left in the home
        // folder must not contain the value.
        if (entry.is_directory() || entry.path() == secrets_path()) continue;
        EXPECT_EQ(read_text(entry.path()).find("sk-file"), std::string::npos) << entry.path();
    }
}

TEST_F(SecretsTest, BlankOrAbsentValueRemovesFromFile) {
    SecretStore store(nullptr);
    // Three blanks: the empty string, whitespace including a non-breaking space, and no value at
    // all; each must drop the name from the file and keep the other name.
    for (const std::optional<std::string_view> blank : {std::optional<std::string_view>(""),
                                                        std::optional<std::string_view>(" \t\u00a0"),
                                                        std::optional<std::string_view>()}) {
        store.set("GEMINI_API_KEY", "g");
        store.set("OPENAI_API_KEY", "sk");
        ASSERT_TRUE(store.has("OPENAI_API_KEY"));
        store.set("OPENAI_API_KEY", blank);
        EXPECT_FALSE(store.has("OPENAI_API_KEY"));
        EXPECT_EQ(store.origin("OPENAI_API_KEY"), SecretStore::Origin::NotSet);
        EXPECT_EQ(file_content(), Json({{"GEMINI_API_KEY", "g"}}));
    }
    // A secret set to blanks in the environment still wins, and reads as unset.
    ScopedEnv env("OPENAI_API_KEY", "   ");
    // The blank environment value shadows the one just saved, so get returns empty and has is
    // false.
    store.set("OPENAI_API_KEY", "sk");
    EXPECT_EQ(store.get("OPENAI_API_KEY"), "");
    EXPECT_FALSE(store.has("OPENAI_API_KEY"));
}

TEST_F(SecretsTest, CredentialStoreTakesValuesAndFileKeepsWhatItRefuses) {
    // The service name is taken from JESTREL_KEYRING_SERVICE, so the fake is checked under
    // CustomService rather than the default.
    ScopedEnv service("JESTREL_KEYRING_SERVICE", "CustomService");
    write_text(secrets_path(), R"({"OPENAI_API_KEY": "sk-old", "GEMINI_API_KEY": "g-file"})");
    auto keyring = std::make_shared<FakeCredentialStore>();
    SecretStore store(keyring);
    EXPECT_TRUE(store.keyring_available());

    // A name the file holds moves to the keyring.
    store.set("OPENAI_API_KEY", " sk-new ");
    EXPECT_EQ((keyring->entries[{"CustomService", "OPENAI_API_KEY"}]), "sk-new");
    EXPECT_EQ(file_content(), Json({{"GEMINI_API_KEY", "g-file"}}));
    EXPECT_EQ(store.get("OPENAI_API_KEY"), "sk-new");
    EXPECT_EQ(store.origin("OPENAI_API_KEY"), SecretStore::Origin::Keyring);
    EXPECT_EQ(store.origin("GEMINI_API_KEY"), SecretStore::Origin::File);

    // A refused store lands in the file, and a failing lookup falls through to it.
    keyring->fail_store = true;
    // With fail_store set, the new name lands in the file beside GEMINI_API_KEY.
    store.set("IMGBB_API_KEY", "i-file");
    EXPECT_EQ(file_content(), Json({{"GEMINI_API_KEY", "g-file"}, {"IMGBB_API_KEY", "i-file"}}));
    keyring->fail_lookup = true;
    // fail_lookup makes the keyring answer nothing, and get still finds the file value.
    EXPECT_EQ(store.get("IMGBB_API_KEY"), "i-file");
    keyring->fail_lookup = false;

    // Clearing removes the name from both places.
    keyring->entries[{"CustomService", "GEMINI_API_KEY"}] = "g-keyring";
    EXPECT_EQ(store.get("GEMINI_API_KEY"), "g-keyring");
    store.set("GEMINI_API_KEY", "");
    EXPECT_FALSE(keyring->entries.contains({"CustomService", "GEMINI_API_KEY"}));
    EXPECT_FALSE(store.has("GEMINI_API_KEY"));
    EXPECT_EQ(file_content(), Json({{"IMGBB_API_KEY", "i-file"}}));
}

TEST_F(SecretsTest, UnreadableFallbackFileIsKeptAsideNeverOverwritten) {
    // Four contents that are not a flat object of text values: broken JSON, an array, a bare
    // number, and a value with invalid UTF-8.
    for (const std::string content : {"{\"OPENAI_API_KEY\": \"sk\",, }", "[\"OPENAI_API_KEY\"]", "42",
                                      "{\"OPENAI_API_KEY\": \"\xff\xfe\"}"}) {
        SCOPED_TRACE(content);
        // Emptying the home folder on each pass removes the previous pass's set-aside copy, so
        // exactly one copy appears per pass.
        for (const auto& entry : fs::directory_iterator(home())) fs::remove_all(entry.path());
        write_text(secrets_path(), content);
        SecretStore store(nullptr);
        std::vector<std::string> notices;
        store.set_notice_handler([&](const std::string& message) { notices.push_back(message); });
        // Reading an unreadable file yields no value and reports the file, but does not move it
        // yet.
        EXPECT_EQ(store.get("OPENAI_API_KEY"), "");
        EXPECT_EQ(store.unreadable_files(), std::vector<fs::path>{secrets_path()});

        // Only a write moves the original aside, under secrets.json.broken- plus an 8-digit and a
        // 6-digit stamp. The copy keeps its bytes and its 0600 mode, and exactly one notice names
        // the new path.
        store.set("GEMINI_API_KEY", "g");
        EXPECT_EQ(file_content(), Json({{"GEMINI_API_KEY", "g"}}));
        const std::vector<fs::path> aside = store.unreadable_files();
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_THAT(aside[0].filename().string(), ::testing::MatchesRegex("secrets\\.json\\.broken-[0-9]{8}-[0-9]{6}"));
        EXPECT_EQ(read_text(aside[0]), content);
        struct stat info {};
        ASSERT_EQ(::stat(aside[0].c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_THAT(notices[0], ::testing::HasSubstr(aside[0].string()));
    }
    // An empty file holds nothing to lose: it is simply replaced.
    for (const auto& entry : fs::directory_iterator(home())) fs::remove_all(entry.path());
    // A file holding only a newline counts as empty: nothing is set aside and unreadable_files
    // stays empty.
    write_text(secrets_path(), "\n");
    SecretStore store(nullptr);
    store.set("GEMINI_API_KEY", "g");
    EXPECT_EQ(file_content(), Json({{"GEMINI_API_KEY", "g"}}));
    EXPECT_TRUE(store.unreadable_files().empty());
}

// Another process (here: the real `jestrel secrets set`) changes the file between
// this store's reads and writes.
TEST_F(SecretsTest, ChangesOfOtherProcessesAreSeenAndNeverLost) {
    const char* bin_dir = std::getenv("JESTREL_TEST_BIN_DIR");
    if (!bin_dir) GTEST_SKIP() << "run through ctest, which says where the executables are";
    // The children must not find a keyring either.
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    // Each value is piped on stdin to its own background "jestrel secrets set" run, and the
    // shell's wait joins them. Values sit inside single quotes, so they must not contain one.
    const auto jestrel_set = [&](const std::vector<std::pair<std::string, std::string>>& values) {
        std::string script;
        for (const auto& [name, value] : values)
            script += "printf '%s\\n' '" + value + "' | '" + bin_dir + "/jestrel' secrets set " + name + " >/dev/null & ";
        ASSERT_EQ(std::system((script + "wait").c_str()), 0);
    };

    SecretStore store(nullptr);
    store.set("GEMINI_API_KEY", "g-here");
    EXPECT_EQ(store.get("OPENAI_API_KEY"), "");  // cached now
    jestrel_set({{"OPENAI_API_KEY", "sk-there"}});
    EXPECT_EQ(store.get("OPENAI_API_KEY"), "sk-there");  // the replaced file is noticed
    store.set("IMGBB_API_KEY", "i-here");                // and not written from a stale copy

    // Several processes and this one writing at the same time lose nothing.
    const std::vector<std::string> theirs = {"ANTHROPIC_API_KEY", "ELEVENLABS_API_KEY", "TWITTER_API_KEY",
                                             "TWITTER_API_SECRET", "FACEBOOK_PAGE_ID", "THREADS_ACCESS_TOKEN"};
    std::vector<std::pair<std::string, std::string>> values;
    for (const std::string& name : theirs) values.emplace_back(name, "v-" + name);
    // Ten sets of one name race with six child processes writing other names; the last value ig-9
    // and every child's value must survive.
    std::thread ours([&] {
        for (int i = 0; i < 10; ++i) store.set("INSTAGRAM_ACCESS_TOKEN", "ig-" + std::to_string(i));
    });
    jestrel_set(values);
    ours.join();

    const Json saved = file_content();
    EXPECT_EQ(saved.value("GEMINI_API_KEY", ""), "g-here");
    EXPECT_EQ(saved.value("OPENAI_API_KEY", ""), "sk-there");
    EXPECT_EQ(saved.value("IMGBB_API_KEY", ""), "i-here");
    EXPECT_EQ(saved.value("INSTAGRAM_ACCESS_TOKEN", ""), "ig-9");
    for (const std::string& name : theirs) EXPECT_EQ(saved.value(name, ""), "v-" + name) << name;
}

// A keyring that is locked in one run and usable in the next.
TEST_F(SecretsTest, ChangesMadeWhileTheKeyringWasLockedWinOnceItIsBack) {
    auto keyring = std::make_shared<FakeCredentialStore>();
    keyring->entries[{"JestrelAI", "OPENAI_API_KEY"}] = "sk-old";
    keyring->entries[{"JestrelAI", "THREADS_ACCESS_TOKEN"}] = "tok-old";
    keyring->is_locked = true;
    {
        // Opened while the keyring is locked, the store reports it unavailable and marks a name
        // held there as KeyringLocked.
        SecretStore locked(keyring);
        EXPECT_FALSE(locked.keyring_available());
        EXPECT_EQ(locked.origin("OPENAI_API_KEY"), SecretStore::Origin::KeyringLocked);
        // A key file does not replace a saved key just because it cannot be read now.
        EXPECT_TRUE(locked.import_file(write_key_file("keys.env", "OPENAI_API_KEY=sk-stale\n"), false).empty());
        // While locked, the new value goes to the file and the deletion is only recorded, by name,
        // in keyring-pending.json.
        locked.set("OPENAI_API_KEY", "sk-new");
        locked.set("THREADS_ACCESS_TOKEN", std::nullopt);
        EXPECT_EQ(locked.get("OPENAI_API_KEY"), "sk-new");
        EXPECT_EQ(file_content(), Json({{"OPENAI_API_KEY", "sk-new"}}));
    }
    const std::string record = read_text(home() / "keyring-pending.json");
    EXPECT_EQ(record.find("sk-new"), std::string::npos);  // names only, never values

    keyring->is_locked = false;
    // A store opened once the keyring is usable replays the record. sk-new moves into the keyring
    // and the recorded deletion removes tok-old. The file ends as an empty object and the record
    // file is deleted.
    SecretStore back(keyring);
    EXPECT_EQ(back.get("OPENAI_API_KEY"), "sk-new");
    EXPECT_EQ(back.origin("OPENAI_API_KEY"), SecretStore::Origin::Keyring);
    EXPECT_EQ(back.get("THREADS_ACCESS_TOKEN"), "");
    EXPECT_FALSE(keyring->entries.contains({"JestrelAI", "THREADS_ACCESS_TOKEN"}));
    EXPECT_EQ(file_content(), Json::object());
    EXPECT_FALSE(fs::exists(home() / "keyring-pending.json"));

    // The window may ask the desktop to unlock, once per process; the command line never does.
    keyring->is_locked = true;
    // Without set_unlock_prompt(true) no unlock is tried. With it, one call unlocks, and after
    // relocking the same store does not call unlock again.
    SecretStore command_line(keyring);
    EXPECT_FALSE(command_line.keyring_available());
    SecretStore window(keyring);
    window.set_unlock_prompt(true);
    EXPECT_TRUE(window.keyring_available());
    EXPECT_EQ(keyring->unlock_calls, 1);
    keyring->is_locked = true;
    EXPECT_FALSE(window.keyring_available());
    EXPECT_EQ(keyring->unlock_calls, 1);
}

TEST(RedactValues, BlanksEverySecretInOnePassOverTheOriginal) {
    struct Case {
        const char* what;
        std::string message;
        std::vector<std::string> values;
        std::string expected;
    };
    // In the first case "abc" is replaced first, and "a" then matches only in "was" of the
    // original text, so the a inside the inserted marker is left alone. Likewise, in the second
    // case only the e of "key" is replaced.
    const Case cases[] = {
        {"one-letter secret never eats into a replacement", "The token abc was refused", {"a", "abc"},
         "The token [redacted] w[redacted]s refused"},
        {"a secret that is a letter of the marker", "key k and sk-long", {"sk-long", "e"},
         "k[redacted]y k and [redacted]"},
        {"longest first when one contains another", "tok-123456 tok-12", {"tok-12", "tok-123456"},
         "[redacted] [redacted]"},
        {"empty values are ignored", "nothing secret", {"", ""}, "nothing secret"},
    };
    // Empty values must be skipped, since an empty search string would match at every position.
    for (const Case& c : cases) EXPECT_EQ(redact_values(c.message, c.values), c.expected) << c.what;
}

TEST_F(SecretsTest, ConcurrentSetsOfDifferentNamesLoseNothing) {
    SecretStore store(nullptr);
    // 6 threads × 15 names give 90 distinct names; the interleaved get of NAME_0_0 reads while
    // others write and may find nothing before thread 0 sets it.
    constexpr int threads = 6, per_thread = 15;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&store, t] {
            for (int i = 0; i < per_thread; ++i) {
                const std::string name = "NAME_" + std::to_string(t) + "_" + std::to_string(i);
                store.set(name, "v" + name);
                (void)store.get("NAME_0_0");
            }
        });
    }
    for (auto& w : workers) w.join();

    const Json saved = file_content();
    // The file must hold exactly 90 members, so no concurrent write dropped another's name.
    EXPECT_EQ(saved.size(), std::size_t{threads * per_thread});
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < per_thread; ++i) {
            const std::string name = "NAME_" + std::to_string(t) + "_" + std::to_string(i);
            EXPECT_EQ(saved.value(name, ""), "v" + name);
            EXPECT_EQ(store.get(name), "v" + name);
        }
    }
}

TEST_F(SecretsTest, PlatformReadyNeedsEveryPostingField) {
    SecretStore store(nullptr);
    // The "facebook" platform needs both FACEBOOK_PAGE_ID and FACEBOOK_PAGE_ACCESS_TOKEN before it
    // counts as ready; one of them alone is not enough.
    EXPECT_FALSE(store.platform_ready("facebook"));
    store.set("FACEBOOK_PAGE_ID", "123");
    EXPECT_FALSE(store.platform_ready("facebook"));
    store.set("FACEBOOK_PAGE_ACCESS_TOKEN", "tok");
    EXPECT_TRUE(store.platform_ready("facebook"));
    EXPECT_FALSE(store.platform_ready("instagram"));
    // No posting fields: never ready, whatever is stored.
    store.set("TIKTOK_ACCESS_TOKEN", "t");
    EXPECT_FALSE(store.platform_ready("tiktok"));
    EXPECT_FALSE(store.platform_ready(""));
}

TEST_F(SecretsTest, DefaultStoreDecidesQuicklyWithoutSessionBus) {
    // The session bus is hidden three ways: its address unset, the runtime folder pointing at an
    // empty directory, and no display. The default store must then fall back to the file.
    TempDir runtime;  // no "bus" socket in it
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    ScopedEnv no_runtime_bus("XDG_RUNTIME_DIR", runtime.path().c_str());
    ScopedEnv no_display("DISPLAY", nullptr);

    const auto started = std::chrono::steady_clock::now();
    SecretStore store;
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // The elapsed time and the status text are printed for the reader, not asserted.
    std::printf("default SecretStore without a session bus: %.2f ms (%s)\n",
                std::chrono::duration<double, std::milli>(elapsed).count(),
                system_credential_store_status().c_str());

    EXPECT_FALSE(store.keyring_available());
    store.set("OPENAI_API_KEY", "sk");
    EXPECT_EQ(file_content(), Json({{"OPENAI_API_KEY", "sk"}}));
}

// ---- Recognising key names ----

TEST(CanonicalSecretName, SquashesThenLooksUpNamesThenAliases) {
    // Names are upper-cased and stripped of separators, marks and format characters before lookup,
    // so "OpenAI API Key" and "openai-api-key" meet the same name. A plural, an unknown platform,
    // a string of only separators and the empty string match nothing.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"OPENAI_API_KEY", "OPENAI_API_KEY"},
        {"openai-api-key", "OPENAI_API_KEY"},
        {"OpenAI API Key", "OPENAI_API_KEY"},
        {"gemini", "GEMINI_API_KEY"},
        {"Nano Banana Key", "GEMINI_API_KEY"},
        {"x-api-key", "TWITTER_API_KEY"},
        {"xi-api-key", "ELEVENLABS_API_KEY"},
        {"meta.app.id", "META_APP_ID"},
        {"twitter_oauth_expires_at", "TWITTER_OAUTH_EXPIRES_AT"},
        {"Gem\u0131n\u0131", "GEMINI_API_KEY"},        // dotless i upper-cases to I
        {"\u00a0open\u0301ai\u200b", "OPENAI_API_KEY"},  // marks and format characters drop
        {"openai\u00b2", std::nullopt},                  // a superscript digit is a digit
        {"OPENAI_API_KEYS", std::nullopt},
        {"TIKTOK_ACCESS_TOKEN", std::nullopt},
        {"--__--", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [raw, expected] : cases) EXPECT_EQ(_canonical_secret_name(raw), expected) << raw;
}

// ---- Parsing key files ----

struct ParseCase {
    // what labels the case in failure output; expected lists canonical names with values in the
    // order parse_key_text returns them.
    const char* what;
    std::string content;
    Pairs expected;
};

TEST(SecretKeyFileParsing, ReadsLinesAndJson) {
    const std::vector<ParseCase> cases = {
        {"export prefix and single quotes", "export OPENAI_API_KEY='sk-1'\n", {{"OPENAI_API_KEY", "sk-1"}}},
        {"export in any case, alias, blanks", "EXPORT  gemini = \"g-1\"\n", {{"GEMINI_API_KEY", "g-1"}}},
        {"label with colon", "OpenAI API Key: sk-2\n", {{"OPENAI_API_KEY", "sk-2"}}},
        {"unrecognised names and empty values", "FOO=bar\nOPENAI_API_KEY=\nGEMINI_API_KEY=\"\"\n", {}},
        {"= wins over an earlier :", "OPENAI_API_KEY=https://x\nNote: GEMINI_API_KEY=g\n",
         {{"OPENAI_API_KEY", "https://x"}}},
        {"comments, whole lines and after a value",
         "# OPENAI_API_KEY=old\n// GEMINI_API_KEY=old\n  #IMGBB_API_KEY=old\nOPENAI_API_KEY=sk # prod\n",
         {{"OPENAI_API_KEY", "sk"}}},
        {"a quoted value ends at its closing quote; # inside a value stays",
         "ANTHROPIC_API_KEY=\"ant\" # comment\nGEMINI_API_KEY='g # not a comment' x\nIMGBB_API_KEY=i#1\n",
         {{"ANTHROPIC_API_KEY", "ant"}, {"GEMINI_API_KEY", "g # not a comment"}, {"IMGBB_API_KEY", "i#1"}}},
        {"later value wins, first position kept", "OPENAI_API_KEY=1\nGEMINI_API_KEY=g\nopenai=2\nOPENAI_API_KEY=\n",
         {{"OPENAI_API_KEY", "2"}, {"GEMINI_API_KEY", "g"}}},
        {"quotes stripped double then single", "OPENAI_API_KEY = \"'sk-q'\" \n", {{"OPENAI_API_KEY", "sk-q"}}},
        {"BOM and CRLF", "\xEF\xBB\xBFOPENAI_API_KEY=sk-bom\r\nGEMINI_API_KEY=g\r\n",
         {{"OPENAI_API_KEY", "sk-bom"}, {"GEMINI_API_KEY", "g"}}},
        {"CR only and Unicode line separators", "OPENAI_API_KEY=a\rGEMINI_API_KEY=b\u2028IMGBB_API_KEY=c",
         {{"OPENAI_API_KEY", "a"}, {"GEMINI_API_KEY", "b"}, {"IMGBB_API_KEY", "c"}}},
        {"Unicode white space trimmed", "OPENAI_API_KEY =\u3000sk-wide\u2003\nGEMINI_API_KEY=g\u00e9\u00a0\u200a\n",
         {{"OPENAI_API_KEY", "sk-wide"}, {"GEMINI_API_KEY", "g\u00e9"}}},
        {"invalid UTF-8 dropped", "OPENAI_API_KEY=sk\xff-\xc0x\n", {{"OPENAI_API_KEY", "sk-x"}}},
        {"JSON text members", R"({"openai": "sk-j", "unknown": "u", "Gemini API Key": " g "})",
         {{"OPENAI_API_KEY", "sk-j"}, {"GEMINI_API_KEY", "g"}}},
        {"JSON skips booleans once a text member makes it JSON",
         "{\n  \"OPENAI_API_KEY\": \"sk\",\n  \"GEMINI_API_KEY\": true\n}", {{"OPENAI_API_KEY", "sk"}}},
        {"JSON integers keep every digit, fractions skipped",
         R"({"FACEBOOK_PAGE_ID": 123456789012345678901234, "THREADS_USER_ID": -0, "META_APP_ID": 7,
             "IMGBB_API_KEY": 1.5, "THREADS_APP_ID": 1e3, "OPENAI_API_KEY": null})",
         {{"FACEBOOK_PAGE_ID", "123456789012345678901234"}, {"THREADS_USER_ID", "0"}, {"META_APP_ID", "7"}}},
        {"JSON repeated key takes its last value", R"({"OPENAI_API_KEY": "a", "gemini": "g", "OPENAI_API_KEY": null})",
         {{"GEMINI_API_KEY", "g"}}},
        {"JSON with a BOM is still JSON", "\xEF\xBB\xBF{\n  \"OPENAI_API_KEY\": \"sk-bom\",\n  \"gemini\": \"g\"\n}\n",
         {{"OPENAI_API_KEY", "sk-bom"}, {"GEMINI_API_KEY", "g"}}},
    };
    // In the JSON cases a repeated key takes its later null and drops the name, unlike an empty
    // line value. Integers are kept digit for digit, -0 becoming 0, while 1.5 and 1e3 are skipped.
    for (const ParseCase& c : cases) EXPECT_EQ(parse_key_text(c.content), c.expected) << c.what;

    // A text that begins with "{" is JSON or nothing: never lines with braces in the values.
    const std::pair<const char*, const char*> refused[] = {
        {R"({"OPENAI_API_KEY": {"a":1}})", "nested"},
        {"{\"nested\": {\n  \"OPENAI_API_KEY\": \"sk-line\"\n}}", "nested"},
        {"{\n\"OPENAI_API_KEY\": \"sk\",\n}", "not valid JSON"},
        {R"({"OPENAI_API_KEY": true})", "without any text values"},
    };
    // Each refused text must yield no pairs and a problem string containing the given reason.
    for (const auto& [content, reason] : refused) {
        std::string problem;
        EXPECT_EQ(parse_key_text(content, &problem), Pairs{}) << content;
        EXPECT_THAT(problem, ::testing::HasSubstr(reason)) << content;
    }
}

// ---- Importing, discovering, autoload ----

TEST_F(SecretsTest, ImportFileStoresRecognisedKeysInFileOrder) {
    const fs::path file =
        write_key_file("keys.txt", "GEMINI_API_KEY=g-new\nOPENAI_API_KEY=sk-new\nFOO=bar\n");
    SecretStore store(nullptr);
    store.set("OPENAI_API_KEY", "sk-old");

    // Without overwrite only the name not yet set is imported. With the default overwrite both
    // names come back in file order, and FOO is ignored.
    EXPECT_EQ(store.import_file(file, /*overwrite=*/false), std::vector<std::string>{"GEMINI_API_KEY"});
    EXPECT_EQ(store.get("OPENAI_API_KEY"), "sk-old");
    EXPECT_EQ(store.import_file(file), (std::vector<std::string>{"GEMINI_API_KEY", "OPENAI_API_KEY"}));
    EXPECT_EQ(store.get("OPENAI_API_KEY"), "sk-new");

    // A value from the environment counts as present.
    ScopedEnv env("IMGBB_API_KEY", "i-env");
    const fs::path imgbb = write_key_file("imgbb.env", "imgbb=i-file\n");
    // IMGBB_API_KEY is present through the environment, so the non-overwriting import stores
    // nothing; a missing file returns an empty list.
    EXPECT_TRUE(store.import_file(imgbb, false).empty());
    EXPECT_EQ(store.import_file(home() / "missing.env"), std::vector<std::string>{});
}

TEST_F(SecretsTest, BadKeyFilesImportNothingAndReturn) {
    SecretStore store(nullptr);
    // A fixed seed keeps the 1 << 16 = 65,536 random bytes the same in every run; each = and :
    // becomes NUL, so no separator appears.
    std::mt19937 random(42);
    std::string junk(1 << 16, '\0');
    for (char& c : junk) c = static_cast<char>(random() % 256);
    for (char& c : junk)
        if (c == '=' || c == ':') c = '\0';

    const fs::path fifo = home() / "api_keys.fifo.env";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path zero_link = home() / "zero_token.env";
    fs::create_symlink("/dev/zero", zero_link);
    // 2 << 20 is 4,194,304 characters, used as a line of its own and as both name and value.
    const std::string long_line(2 << 20, 'k');

    const std::vector<fs::path> bad = {
        write_key_file("junk.bin", junk),
        write_key_file("long-line.env", long_line + "\n" + long_line + "=" + long_line + "\n"),
        fifo,
        zero_link,
        home(),  // a directory
    };
    for (const fs::path& path : bad) {
        EXPECT_TRUE(parse_key_file(path).empty()) << path;
        EXPECT_TRUE(store.import_file(path).empty()) << path;
    }
    // None of the bad inputs may create the secrets file.
    EXPECT_FALSE(fs::exists(secrets_path()));

    // A good line after a line of megabytes still counts.
    const fs::path mixed = write_key_file("mixed.env", long_line + "\nOPENAI_API_KEY=sk\n");
    EXPECT_EQ(store.import_file(mixed), std::vector<std::string>{"OPENAI_API_KEY"});
}

class SecretKeyFileDiscovery : public SecretsTest {
protected:
    // Moves into a fresh work folder for the test and returns to the saved folder on destruction.
    SecretKeyFileDiscovery() { fs::current_path(work_dir_.path()); }
    ~SecretKeyFileDiscovery() override { fs::current_path(old_cwd_); }

    fs::path user_home() const { return user_home_.path(); }
    fs::path cwd() const { return work_dir_.path(); }

    fs::path touch(const fs::path& path, const std::string& content = "x") const {
        fs::create_directories(path.parent_path());
        write_text(path, content);
        return path;
    }

private:
    // Members are initialised in declaration order. old_cwd_ is captured before the constructor
    // body changes directory, and home_env_ must follow user_home_ because it reads that path.
    fs::path old_cwd_ = fs::current_path();
    TempDir user_home_;
    TempDir work_dir_;
    ScopedEnv home_env_{"HOME", user_home_.path().c_str()};
};

TEST_F(SecretKeyFileDiscovery, FindsFixedCandidatesThenMatchingFilesOfUsualFolders) {
    // The expected order is the two app-folder files, the work folder's .env, then Documents, the
    // second Documents folder, Desktop and the home folder. Within a folder, matching names come
    // in the order listed, and extensions match regardless of case.
    const fs::path app = app_paths().APP_DIR;
    const fs::path docs = user_home() / "Documents";
    const fs::path onedrive = user_home() / "OneDrive" / "Documents";
    const fs::path desktop = user_home() / "Desktop";

    // Listed in the order they must come out.
    const std::vector<fs::path> expected = {
        touch(app / "keys.env"),
        touch(app / ".env"),
        touch(cwd() / ".env"),
        touch(docs / "API.TXT"),
        touch(docs / "b_key.env"),
        touch(docs / "my.tokens.JSON"),
        touch(onedrive / "secret.json"),
        touch(desktop / "api_keys.json"),
        touch(user_home() / "..env"),  // the extension of "..env" is ".env"
        touch(user_home() / "jestrel.txt"),
    };
    touch(docs / "notes.txt");              // no key word
    touch(docs / "api_keys.json.bak");      // wrong extension
    touch(docs / "sub" / "api_key.txt");    // not recursive
    touch(docs / ".env");                   // no extension
    touch(desktop / "keys.");               // no extension
    fs::create_directories(desktop / "token.json");  // a folder
    // A symlink to /dev/zero and a FIFO are left out despite matching names. A symlink to a
    // regular key file is kept and comes after jestrel.txt.
    fs::create_symlink("/dev/zero", desktop / "zero_key.env");
    ASSERT_EQ(::mkfifo((desktop / "fifo_key.env").c_str(), 0600), 0);
    fs::create_symlink(desktop / "api_keys.json", user_home() / "linked_key.txt");

    std::vector<fs::path> with_link = expected;
    with_link.push_back(user_home() / "linked_key.txt");
    EXPECT_EQ(discover_key_files(), with_link);
}

TEST_F(SecretKeyFileDiscovery, AutoloadKeepsTheMostPrivateFileAndNeverOverwrites) {
    // OPENAI_API_KEY appears in both the app folder and on the Desktop; the app folder's value is
    // kept, and the Desktop adds only GEMINI_API_KEY. The FIFO and the /dev/zero link must not
    // block or fail the run.
    touch(app_paths().APP_DIR / "keys.env", "OPENAI_API_KEY=sk-app\n");
    touch(user_home() / "Desktop" / "api_keys.json",
          R"({"OPENAI_API_KEY": "sk-desktop", "GEMINI_API_KEY": "g-desktop"})");
    ASSERT_EQ(::mkfifo((user_home() / "Desktop" / "secret_token.env").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", user_home() / "Desktop" / "zero_key.txt");
    SecretStore store(nullptr);

    // The names come back alphabetically, not in discovery order, where the app file's
    // OPENAI_API_KEY comes first. A second run finds every name present and stores nothing.
    EXPECT_EQ(store.autoload(), (std::vector<std::string>{"GEMINI_API_KEY", "OPENAI_API_KEY"}));
    EXPECT_EQ(store.get("OPENAI_API_KEY"), "sk-app");
    EXPECT_EQ(store.get("GEMINI_API_KEY"), "g-desktop");
    EXPECT_TRUE(store.autoload().empty());

    // A fresh store reads the same file and still finds nothing new.
    SecretStore again(nullptr);
    EXPECT_TRUE(again.autoload().empty());
}

}  // namespace
}  // namespace jestrel
