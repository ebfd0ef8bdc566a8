// The secret store against a real Secret Service. Each suite expects one
// situation that run-with-keyring.sh prepares (a private session bus and a
// throw-away HOME); run directly, the suites skip themselves.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <gio/gio.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "jestrel/core/config.h"
#include "jestrel/core/credential_store.h"
#include "jestrel/core/secrets.h"
#include "tests/support/temp_home.h"

namespace jestrel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempHomeTest;
using testing::read_text;
using testing::write_text;

struct TimedCheck {
    std::shared_ptr<CredentialStore> store;
    std::chrono::steady_clock::duration elapsed;
};

// The first call pays for the availability check; the figure goes to the log
// of the test run.
const TimedCheck& timed_system_store() {
    static const TimedCheck check = [] {
        const auto started = std::chrono::steady_clock::now();
        TimedCheck c{system_credential_store(), {}};
        c.elapsed = std::chrono::steady_clock::now() - started;
        std::printf("credential store check (%s): %.2f ms, %s\n", std::getenv("JESTREL_TEST_KEYRING_MODE"),
                    std::chrono::duration<double, std::milli>(c.elapsed).count(),
                    system_credential_store_status().c_str());
        return c;
    }();
    return check;
}

template <const char* Mode>
class KeyringSituation : public TempHomeTest {
protected:
    void SetUp() override {
        const char* mode = std::getenv("JESTREL_TEST_KEYRING_MODE");
        if (!mode || std::string_view(mode) != Mode) GTEST_SKIP() << "run through run-with-keyring.sh " << Mode;
        prepare();
        keyring_ = timed_system_store().store;
    }
    virtual void prepare() {}

    // Entries of one test stay apart from those of the others in the same daemon.
    std::string service() const {
        return std::string("JestrelTest.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    Json file_content() const {
        const fs::path path = app_paths().SECRETS_PATH;
        if (!fs::exists(path)) return nullptr;
        return Json::parse(read_text(path));
    }

    std::shared_ptr<CredentialStore> keyring_;
    ScopedEnv service_env_{"JESTREL_KEYRING_SERVICE", service().c_str()};
    std::vector<std::unique_ptr<ScopedEnv>> cleared_env_ = [] {
        std::vector<std::unique_ptr<ScopedEnv>> cleared;
        for (const std::string& name : ALL_SECRET_NAMES) cleared.push_back(std::make_unique<ScopedEnv>(name, nullptr));
        return cleared;
    }();
};

// ---- A working keyring ----

constexpr char UNLOCKED[] = "unlocked";
using UnlockedKeyring = KeyringSituation<UNLOCKED>;

TEST_F(UnlockedKeyring, SetStoresInKeyringNotFile) {
    ASSERT_TRUE(keyring_) << system_credential_store_status();
    SecretStore store;
    ASSERT_TRUE(store.keyring_available());

    const std::string unicode = "sk-\u00e9\u65e5\u672c-" + std::string(4000, 'z');
    store.set("OPENAI_API_KEY", "  " + unicode + "\n");
    store.set("FACEBOOK_PAGE_ID", "1234");

    EXPECT_EQ(keyring_->lookup(service(), "OPENAI_API_KEY"), unicode);
    EXPECT_EQ(store.get("OPENAI_API_KEY"), unicode);
    EXPECT_EQ(store.origin("OPENAI_API_KEY"), SecretStore::Origin::Keyring);
    EXPECT_EQ(SecretStore().get("FACEBOOK_PAGE_ID"), "1234");
    EXPECT_FALSE(fs::exists(app_paths().SECRETS_PATH));

    // Another service name sees none of it.
    EXPECT_EQ(keyring_->lookup(service() + ".other", "OPENAI_API_KEY"), std::nullopt);
}

TEST_F(UnlockedKeyring, SetMovesNameOutOfFileAndBlankClearsBoth) {
    write_text(app_paths().SECRETS_PATH, R"({"OPENAI_API_KEY": "sk-file", "GEMINI_API_KEY": "g-file"})");
    SecretStore store;
    EXPECT_EQ(store.origin("OPENAI_API_KEY"), SecretStore::Origin::File);

    store.set("OPENAI_API_KEY", "sk-keyring");
    EXPECT_EQ(file_content(), Json({{"GEMINI_API_KEY", "g-file"}}));
    EXPECT_EQ(keyring_->lookup(service(), "OPENAI_API_KEY"), "sk-keyring");

    // Clearing: a name in the keyring, a name only in the file, a name nowhere.
    for (const char* name : {"OPENAI_API_KEY", "GEMINI_API_KEY", "IMGBB_API_KEY"}) {
        store.set(name, "  ");
        EXPECT_FALSE(store.has(name)) << name;
        EXPECT_EQ(keyring_->lookup(service(), name), std::nullopt) << name;
    }
    EXPECT_EQ(file_content(), Json::object());
}

TEST_F(UnlockedKeyring, EnvironmentStillWins) {
    SecretStore store;
    store.set("OPENAI_API_KEY", "sk-keyring");
    ScopedEnv env("OPENAI_API_KEY", " sk-env ");
    EXPECT_EQ(store.get("OPENAI_API_KEY"), "sk-env");
    EXPECT_EQ(store.origin("OPENAI_API_KEY"), SecretStore::Origin::Environment);
    store.set("OPENAI_API_KEY", "sk-other");
    EXPECT_EQ(store.get("OPENAI_API_KEY"), "sk-env");
    EXPECT_EQ(keyring_->lookup(service(), "OPENAI_API_KEY"), "sk-other");
}

TEST_F(UnlockedKeyring, ImportedKeysGoToKeyring) {
    const fs::path file = home() / "keys.env";
    write_text(file, "export OPENAI_API_KEY='sk-imported'\ngemini: g-imported\n");
    SecretStore store;
    EXPECT_EQ(store.import_file(file), (std::vector<std::string>{"OPENAI_API_KEY", "GEMINI_API_KEY"}));
    EXPECT_EQ(keyring_->lookup(service(), "GEMINI_API_KEY"), "g-imported");
    EXPECT_FALSE(fs::exists(app_paths().SECRETS_PATH));
    EXPECT_TRUE(store.import_file(file, /*overwrite=*/false).empty());
}

// ---- No usable keyring: the store must notice at once and use its file ----

template <const char* Mode>
class UnusableKeyring : public KeyringSituation<Mode> {
protected:
    void expect_file_fallback() {
        ASSERT_FALSE(this->keyring_);
        SecretStore store;
        EXPECT_FALSE(store.keyring_available());
        store.set("OPENAI_API_KEY", " sk-file ");
        EXPECT_EQ(this->file_content(), Json({{"OPENAI_API_KEY", "sk-file"}}));
        EXPECT_EQ(store.get("OPENAI_API_KEY"), "sk-file");
        EXPECT_EQ(store.origin("OPENAI_API_KEY"), SecretStore::Origin::File);
        store.set("OPENAI_API_KEY", "");
        EXPECT_EQ(this->file_content(), Json::object());
    }
};

constexpr char NO_DAEMON[] = "no-daemon";
constexpr char MISSING[] = "missing";
constexpr char LOCKED[] = "locked";
constexpr char FROZEN[] = "frozen";
using NoKeyringDaemon = UnusableKeyring<NO_DAEMON>;
using MissingCollection = UnusableKeyring<MISSING>;
using LockedCollection = UnusableKeyring<LOCKED>;
using FrozenDaemon = UnusableKeyring<FROZEN>;

TEST_F(NoKeyringDaemon, UsesFile) { expect_file_fallback(); }
TEST_F(MissingCollection, UsesFile) { expect_file_fallback(); }

TEST_F(LockedCollection, UsesFileAndNeverPromptsByDefault) {
    ASSERT_TRUE(keyring_) << system_credential_store_status();
    EXPECT_TRUE(keyring_->locked());
    SecretStore store;
    EXPECT_FALSE(store.keyring_available());
    store.set("OPENAI_API_KEY", " sk-file ");
    EXPECT_EQ(file_content(), Json({{"OPENAI_API_KEY", "sk-file"}}));
    EXPECT_EQ(store.origin("OPENAI_API_KEY"), SecretStore::Origin::File);
}

// ---- A keyring locked and unlocked between runs of the program ----

constexpr char RELOCKED[] = "unlocked";
class KeyringLockedBetweenRuns : public KeyringSituation<RELOCKED> {
protected:
    static constexpr const char* LOGIN = "/org/freedesktop/secrets/collection/login";

    GDBusConnection* bus() {
        if (!bus_) bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        return bus_;
    }
    ~KeyringLockedBetweenRuns() override {
        if (bus_) g_object_unref(bus_);
    }

    bool call(const char* interface, const char* method, GVariant* parameters) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                      interface, method, parameters, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (error) {
            ADD_FAILURE() << method << ": " << error->message;
            g_error_free(error);
        }
        if (reply) g_variant_unref(reply);
        return reply != nullptr;
    }

    void lock() {
        const gchar* paths[] = {LOGIN, nullptr};
        ASSERT_TRUE(call("org.freedesktop.Secret.Service", "Lock", g_variant_new("(^ao)", paths)));
    }

    // The Secret Service's own Unlock would show a prompt; gnome-keyring's
    // internal call takes the password over a plain session instead.
    void unlock() {
        GError* error = nullptr;
        GVariant* opened = g_dbus_connection_call_sync(
            bus(), "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
            "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        ASSERT_TRUE(opened) << error->message;
        GVariant* output = nullptr;
        const gchar* session = nullptr;
        g_variant_get(opened, "(v&o)", &output, &session);
        GVariant* secret = g_variant_new("(o@ay@ays)", session,
                                         g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                                         g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "pw", 2, 1), "text/plain");
        const bool unlocked = call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                   "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", LOGIN, secret));
        g_variant_unref(output);
        g_variant_unref(opened);
        ASSERT_TRUE(unlocked);
    }

    // One run of the real program, which decides about the keyring afresh.
    std::string jestrel(const std::string& arguments, const std::string& input = "") {
        const char* bin_dir = std::getenv("JESTREL_TEST_BIN_DIR");
        const std::string command = (input.empty() ? std::string() : "printf '%s\\n' '" + input + "' | ") + "'" +
                                    bin_dir + "/jestrel' " + arguments + " 2>&1";
        std::string output;
        if (FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[512];
            while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, got);
            EXPECT_EQ(::pclose(pipe), 0) << command << "\n" << output;
        }
        return output;
    }

    static std::string origin_line(const std::string& listing, const std::string& name) {
        const auto at = listing.find(name + " ");
        if (at == std::string::npos) return {};
        const auto end = listing.find('\n', at);
        std::string line = listing.substr(at + name.size(), end - at - name.size());
        line.erase(0, line.find_first_not_of(' '));
        return line;
    }

    GDBusConnection* bus_ = nullptr;
};

TEST_F(KeyringLockedBetweenRuns, WhatWasSavedOrRemovedMeanwhileWins) {
    if (!std::getenv("JESTREL_TEST_BIN_DIR")) GTEST_SKIP() << "needs the jestrel executable";
    ASSERT_TRUE(keyring_) << system_credential_store_status();
    ASSERT_TRUE(keyring_->store(service(), "OPENAI_API_KEY", "sk-old"));
    ASSERT_TRUE(keyring_->store(service(), "THREADS_ACCESS_TOKEN", "tok-old"));

    lock();
    std::string listing = jestrel("secrets list");
    EXPECT_EQ(origin_line(listing, "OPENAI_API_KEY"), "keyring (locked)") << listing;
    EXPECT_EQ(jestrel("secrets set OPENAI_API_KEY", "sk-new"), "Stored OPENAI_API_KEY (file).\n");
    jestrel("secrets unset THREADS_ACCESS_TOKEN");
    EXPECT_EQ(file_content(), Json({{"OPENAI_API_KEY", "sk-new"}}));

    unlock();
    listing = jestrel("secrets list");
    EXPECT_EQ(origin_line(listing, "OPENAI_API_KEY"), "keyring") << listing;
    EXPECT_EQ(origin_line(listing, "THREADS_ACCESS_TOKEN"), "not set") << listing;
    EXPECT_EQ(keyring_->lookup(service(), "OPENAI_API_KEY"), "sk-new");
    EXPECT_EQ(keyring_->lookup(service(), "THREADS_ACCESS_TOKEN"), std::nullopt);
    EXPECT_EQ(file_content(), Json::object());
    EXPECT_FALSE(fs::exists(app_paths().APP_DIR / "keyring-pending.json"));
}

// A bus socket that accepts the connection and then never says a word: the
// connection set-up itself has no timeout, only the check's overall deadline.
constexpr char MUTE_BUS[] = "mute-bus";
class MuteBus : public UnusableKeyring<MUTE_BUS> {
protected:
    void prepare() override {
        const std::string path = (home() / "bus").string();
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd_, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        ASSERT_LT(path.size(), sizeof address.sun_path);
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(fd_, 8), 0);
        bus_env_.emplace("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + path).c_str());
    }
    ~MuteBus() override {
        if (fd_ >= 0) ::close(fd_);
    }

    int fd_ = -1;
    std::optional<ScopedEnv> bus_env_;
};

TEST_F(MuteBus, GivesUpAtTheDeadline) {
    EXPECT_LT(timed_system_store().elapsed, std::chrono::seconds(5));
    expect_file_fallback();
}

TEST_F(FrozenDaemon, GivesUpWellBeforeTheBusTimeout) {
    // libsecret would wait 25 s for each call; the check has its own short limits.
    EXPECT_LT(timed_system_store().elapsed, std::chrono::seconds(5));
    expect_file_fallback();
}

}  // namespace
}  // namespace jestrel
