// The secret store without a system keyring: the environment, an in-memory
// credential store standing in for the keyring, and the 0600 fallback file;
// key-file parsing, discovery and import. The real Secret Service is exercised
// by tests/keyring.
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
    std::map<std::pair<std::string, std::string>, std::string> entries;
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

    EXPECT_EQ(store.get("OPENAI_API_KEY"), "sk-env");
    EXPECT_EQ(store.origin("OPENAI_API_KEY"), SecretStore::Origin::Environment);

    store.set("OPENAI_API_KEY", "sk-saved");
    EXPECT_EQ((keyring->entries[{"JestrelAI", "OPENAI_API_KEY"}]), "sk-saved");
    EXPECT_EQ(store.get("OPENAI_API_KEY"), "sk-env");
}

TEST_F(SecretsTest, WithoutKeyringSetWritesOwnerOnlyFileWhateverTheUmask) {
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
    // Nothing but the file itself is left behind in the folder.
    for (const auto& entry : fs::directory_iterator(home()))
        EXPECT_TRUE(entry.is_directory() || entry.path() == secrets_path()) << entry.path();
}

TEST_F(SecretsTest, BlankOrAbsentValueRemovesFromFile) {
    SecretStore store(nullptr);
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
    store.set("OPENAI_API_KEY", "sk");
    EXPECT_EQ(store.get("OPENAI_API_KEY"), "");
    EXPECT_FALSE(store.has("OPENAI_API_KEY"));
}

TEST_F(SecretsTest, CredentialStoreTakesValuesAndFileKeepsWhatItRefuses) {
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
    store.set("IMGBB_API_KEY", "i-file");
    EXPECT_EQ(file_content(), Json({{"GEMINI_API_KEY", "g-file"}, {"IMGBB_API_KEY", "i-file"}}));
    keyring->fail_lookup = true;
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

TEST_F(SecretsTest, BrokenFallbackFileCountsAsEmptyAndIsReplaced) {
    for (const std::string content : {"{\"OPENAI_API_KEY\": \"sk", "[\"OPENAI_API_KEY\"]", "42", "",
                                      "{\"OPENAI_API_KEY\": \"\xff\xfe\"}"}) {
        SCOPED_TRACE(content);
        write_text(secrets_path(), content);
        SecretStore store(nullptr);
        EXPECT_EQ(store.get("OPENAI_API_KEY"), "");
        store.set("GEMINI_API_KEY", "g");
        EXPECT_EQ(file_content(), Json({{"GEMINI_API_KEY", "g"}}));
    }
}

TEST_F(SecretsTest, ConcurrentSetsOfDifferentNamesLoseNothing) {
    SecretStore store(nullptr);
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
    TempDir runtime;  // no "bus" socket in it
    ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
    ScopedEnv no_runtime_bus("XDG_RUNTIME_DIR", runtime.path().c_str());
    ScopedEnv no_display("DISPLAY", nullptr);

    const auto started = std::chrono::steady_clock::now();
    SecretStore store;
    const auto elapsed = std::chrono::steady_clock::now() - started;
    std::printf("default SecretStore without a session bus: %.2f ms (%s)\n",
                std::chrono::duration<double, std::milli>(elapsed).count(),
                system_credential_store_status().c_str());

    EXPECT_FALSE(store.keyring_available());
    store.set("OPENAI_API_KEY", "sk");
    EXPECT_EQ(file_content(), Json({{"OPENAI_API_KEY", "sk"}}));
}

// ---- Recognising key names ----

TEST(CanonicalSecretName, SquashesThenLooksUpNamesThenAliases) {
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
        {"comments, and trailing text kept in the value",
         "# OPENAI_API_KEY=old\n// GEMINI_API_KEY=old\n  #IMGBB_API_KEY=old\nOPENAI_API_KEY=sk # prod\n",
         {{"OPENAI_API_KEY", "sk # prod"}}},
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
        {"JSON repeated key takes its last value", R"({"OPENAI_API_KEY": "a", "gemini": "g", "OPENAI_API_KEY": []})",
         {{"GEMINI_API_KEY", "g"}}},
        {"JSON object members only: read as lines", "{\"nested\": {\n  \"OPENAI_API_KEY\": \"sk-line\"\n}}",
         {{"OPENAI_API_KEY", "sk-line"}}},
        {"JSON with a BOM is still JSON", "\xEF\xBB\xBF{\n  \"OPENAI_API_KEY\": \"sk-bom\",\n  \"gemini\": \"g\"\n}\n",
         {{"OPENAI_API_KEY", "sk-bom"}, {"GEMINI_API_KEY", "g"}}},
    };
    for (const ParseCase& c : cases) EXPECT_EQ(parse_key_text(c.content), c.expected) << c.what;
}

// ---- Importing, discovering, autoload ----

TEST_F(SecretsTest, ImportFileStoresRecognisedKeysInFileOrder) {
    const fs::path file =
        write_key_file("keys.txt", "GEMINI_API_KEY=g-new\nOPENAI_API_KEY=sk-new\nFOO=bar\n");
    SecretStore store(nullptr);
    store.set("OPENAI_API_KEY", "sk-old");

    EXPECT_EQ(store.import_file(file, /*overwrite=*/false), std::vector<std::string>{"GEMINI_API_KEY"});
    EXPECT_EQ(store.get("OPENAI_API_KEY"), "sk-old");
    EXPECT_EQ(store.import_file(file), (std::vector<std::string>{"GEMINI_API_KEY", "OPENAI_API_KEY"}));
    EXPECT_EQ(store.get("OPENAI_API_KEY"), "sk-new");

    // A value from the environment counts as present.
    ScopedEnv env("IMGBB_API_KEY", "i-env");
    const fs::path imgbb = write_key_file("imgbb.env", "imgbb=i-file\n");
    EXPECT_TRUE(store.import_file(imgbb, false).empty());
    EXPECT_EQ(store.import_file(home() / "missing.env"), std::vector<std::string>{});
}

TEST_F(SecretsTest, BadKeyFilesImportNothingAndReturn) {
    SecretStore store(nullptr);
    std::mt19937 random(42);
    std::string junk(1 << 16, '\0');
    for (char& c : junk) c = static_cast<char>(random() % 256);
    for (char& c : junk)
        if (c == '=' || c == ':') c = '\0';

    const fs::path fifo = home() / "api_keys.fifo.env";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path zero_link = home() / "zero_token.env";
    fs::create_symlink("/dev/zero", zero_link);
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
    EXPECT_FALSE(fs::exists(secrets_path()));

    // A good line after a line of megabytes still counts.
    const fs::path mixed = write_key_file("mixed.env", long_line + "\nOPENAI_API_KEY=sk\n");
    EXPECT_EQ(store.import_file(mixed), std::vector<std::string>{"OPENAI_API_KEY"});
}

class SecretKeyFileDiscovery : public SecretsTest {
protected:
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
    fs::path old_cwd_ = fs::current_path();
    TempDir user_home_;
    TempDir work_dir_;
    ScopedEnv home_env_{"HOME", user_home_.path().c_str()};
};

TEST_F(SecretKeyFileDiscovery, FindsFixedCandidatesThenMatchingFilesOfUsualFolders) {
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
    fs::create_symlink("/dev/zero", desktop / "zero_key.env");
    ASSERT_EQ(::mkfifo((desktop / "fifo_key.env").c_str(), 0600), 0);
    fs::create_symlink(desktop / "api_keys.json", user_home() / "linked_key.txt");

    std::vector<fs::path> with_link = expected;
    with_link.push_back(user_home() / "linked_key.txt");
    EXPECT_EQ(discover_key_files(), with_link);
}

TEST_F(SecretKeyFileDiscovery, AutoloadKeepsTheMostPrivateFileAndNeverOverwrites) {
    touch(app_paths().APP_DIR / "keys.env", "OPENAI_API_KEY=sk-app\n");
    touch(user_home() / "Desktop" / "api_keys.json",
          R"({"OPENAI_API_KEY": "sk-desktop", "GEMINI_API_KEY": "g-desktop"})");
    ASSERT_EQ(::mkfifo((user_home() / "Desktop" / "secret_token.env").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", user_home() / "Desktop" / "zero_key.txt");
    SecretStore store(nullptr);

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
