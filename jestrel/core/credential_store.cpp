#include "jestrel/core/credential_store.h"

// glib and libsecret stay in this file: their headers use names that Qt claims
// as keywords, and nothing outside needs them.
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <sys/stat.h>

#include "jestrel/core/logging.h"

namespace jestrel {

namespace {

// Each D-Bus call of the availability check gets this long. The bus daemon
// answers NameHasOwner in microseconds and a healthy provider answers in a few
// milliseconds; libsecret's own calls would wait 25 s for a provider that hangs.
constexpr int CALL_TIMEOUT_MS = 400;
// The whole check, connection set-up included, which has no timeout of its own
// (a bus socket that accepts but never authenticates would block it forever).
constexpr auto CHECK_DEADLINE = std::chrono::milliseconds(1000);

constexpr const char* SECRETS_BUS_NAME = "org.freedesktop.secrets";
constexpr const char* SECRETS_PATH = "/org/freedesktop/secrets";

// Entries are found by these two attributes; another tool (secret-tool) can
// read them with `secret-tool lookup service JestrelAI user OPENAI_API_KEY`.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "org.orbenvale.JestrelAI.Secret",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &s;
}

struct ErrorDeleter {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

struct VariantDeleter {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

struct ObjectDeleter {
    void operator()(gpointer o) const { g_object_unref(o); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectDeleter>;

// libsecret and GDBus write warnings to stderr when a provider is missing or
// misbehaves. We handle every such failure ourselves, so only criticals remain.
void silence_backend_logs() {
    const auto quiet = static_cast<GLogLevelFlags>(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE |
                                                   G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG |
                                                   G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
    const auto drop = [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {};
    g_log_set_handler("libsecret", quiet, drop, nullptr);
    g_log_set_handler("GLib-GIO", quiet, drop, nullptr);
}

// Attributes and values travel as D-Bus strings, which must be UTF-8 without NUL;
// glib aborts the call with a critical otherwise.
bool is_dbus_text(std::string_view s) {
    return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr) != FALSE;
}

struct CheckResult {
    bool usable = false;
    std::string reason;
    bool locked = false;  // the default collection exists but is locked
};

VariantPtr call(GDBusConnection* bus, const char* destination, const char* path,
                const char* interface, const char* method, GVariant* parameters,
                const GVariantType* reply_type, ErrorPtr& error) {
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, destination, path, interface, method, parameters, reply_type,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, CALL_TIMEOUT_MS, nullptr, &raw);
    error.reset(raw);
    return VariantPtr(reply);
}

// Asks the bus, then the provider, whether storing would work right now. Only
// plain D-Bus calls with explicit timeouts are used: libsecret itself would try
// to start a provider, prompt to unlock a collection, or wait 25 s per call.
CheckResult check_secret_service() {
    GError* raw = nullptr;
    ConnectionPtr bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    ErrorPtr error(raw);
    if (!bus) return {false, "no session bus"};
    // The shared connection would otherwise end the whole process when the bus
    // goes away; losing the keyring must only cost us the keyring.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);

    VariantPtr reply = call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus", "NameHasOwner",
                            g_variant_new("(s)", SECRETS_BUS_NAME), G_VARIANT_TYPE("(b)"), error);
    if (!reply) return {false, "session bus did not answer"};
    gboolean has_owner = FALSE;
    g_variant_get(reply.get(), "(b)", &has_owner);
    // A provider that is only activatable is not started here: starting one
    // may pop up a dialog asking for a new keyring password.
    if (!has_owner) return {false, "no owner of org.freedesktop.secrets"};

    // libsecret stores into the "default" alias, so that collection must exist
    // and be unlocked; a locked one fails stores but answers lookups with
    // nothing, silently, which would hide saved keys.
    reply = call(bus.get(), SECRETS_BUS_NAME, SECRETS_PATH, "org.freedesktop.Secret.Service",
                 "ReadAlias", g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"), error);
    if (!reply) return {false, "Secret Service did not answer"};
    const gchar* collection = nullptr;
    g_variant_get(reply.get(), "(&o)", &collection);
    if (!collection || std::string_view(collection) == "/") return {false, "no default collection"};
    const std::string collection_path = collection;

    reply = call(bus.get(), SECRETS_BUS_NAME, collection_path.c_str(),
                 "org.freedesktop.DBus.Properties", "Get",
                 g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
                 G_VARIANT_TYPE("(v)"), error);
    if (!reply) return {false, "default collection did not answer"};
    GVariant* boxed = nullptr;
    g_variant_get(reply.get(), "(v)", &boxed);
    VariantPtr locked(boxed);
    if (!locked || !g_variant_is_of_type(locked.get(), G_VARIANT_TYPE_BOOLEAN))
        return {false, "default collection gave no lock state"};
    if (g_variant_get_boolean(locked.get())) return {false, "default collection locked", true};
    return {true, "Secret Service ready"};
}

// Runs the check on a thread of its own and waits at most CHECK_DEADLINE. A
// check that overruns is left to finish on its own; its answer is ignored.
CheckResult check_with_deadline() {
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<CheckResult> result;
    };
    auto shared = std::make_shared<Shared>();
    try {
        std::thread([shared] {
            CheckResult result = check_secret_service();
            std::lock_guard lock(shared->mutex);
            shared->result = std::move(result);
            shared->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        return {false, "cannot start the Secret Service check"};
    }
    std::unique_lock lock(shared->mutex);
    if (!shared->done.wait_for(lock, CHECK_DEADLINE, [&] { return shared->result.has_value(); }))
        return {false, "Secret Service check timed out"};
    return *shared->result;
}

class SecretServiceStore final : public CredentialStore {
public:
    explicit SecretServiceStore(bool locked) : locked_(locked) {}

    bool locked() override { return locked_; }

    bool unlock() override {
        {
            std::lock_guard lock(mutex_);
            GError* raw = nullptr;
            SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw);
            ErrorPtr error(raw);
            if (!service) return false;
            SecretCollection* collection = secret_collection_for_alias_sync(
                service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &raw);
            error.reset(raw);
            if (collection) {
                // The desktop shows its own prompt and waits for the user.
                GList* objects = g_list_append(nullptr, collection);
                secret_service_unlock_sync(service, objects, nullptr, nullptr, &raw);
                error.reset(raw);
                g_list_free(objects);
                g_object_unref(collection);
            }
            g_object_unref(service);
        }
        locked_ = !check_with_deadline().usable;
        return !locked_;
    }

    bool has_locked_entry(std::string_view service, std::string_view user) override {
        if (!is_dbus_text(service) || !is_dbus_text(user)) return false;
        const std::string s(service), u(user);
        std::lock_guard lock(mutex_);
        GError* raw = nullptr;
        ConnectionPtr bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
        ErrorPtr error(raw);
        if (!bus) return false;
        g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
        // Searching needs no unlocking: a locked item is listed, only its secret is not.
        GVariantBuilder attributes;
        g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&attributes, "{ss}", "service", s.c_str());
        g_variant_builder_add(&attributes, "{ss}", "user", u.c_str());
        VariantPtr reply = call(bus.get(), SECRETS_BUS_NAME, SECRETS_PATH, "org.freedesktop.Secret.Service",
                                "SearchItems", g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"),
                                error);
        if (!reply) return false;
        GVariant* locked_items = g_variant_get_child_value(reply.get(), 1);
        const bool found = g_variant_n_children(locked_items) > 0;
        g_variant_unref(locked_items);
        return found;
    }

    std::optional<std::string> lookup(std::string_view service, std::string_view user) override {
        if (!is_dbus_text(service) || !is_dbus_text(user)) return std::nullopt;
        const std::string s(service), u(user);
        std::lock_guard lock(mutex_);
        GError* raw = nullptr;
        gchar* password = secret_password_lookup_sync(schema(), nullptr, &raw, "service", s.c_str(),
                                                      "user", u.c_str(), nullptr);
        ErrorPtr error(raw);
        if (error || !password) {
            if (password) secret_password_free(password);
            return std::nullopt;
        }
        std::string value(password);
        secret_password_free(password);
        return value;
    }

    bool store(std::string_view service, std::string_view user, std::string_view password) override {
        if (!is_dbus_text(service) || !is_dbus_text(user) || !is_dbus_text(password)) return false;
        const std::string s(service), u(user), p(password);
        const std::string label = u + " (" + s + ")";
        std::lock_guard lock(mutex_);
        GError* raw = nullptr;
        const gboolean ok =
            secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), p.c_str(),
                                       nullptr, &raw, "service", s.c_str(), "user", u.c_str(), nullptr);
        ErrorPtr error(raw);
        return ok && !error;
    }

    void remove(std::string_view service, std::string_view user) override {
        if (!is_dbus_text(service) || !is_dbus_text(user)) return;
        const std::string s(service), u(user);
        std::lock_guard lock(mutex_);
        GError* raw = nullptr;
        secret_password_clear_sync(schema(), nullptr, &raw, "service", s.c_str(), "user", u.c_str(),
                                   nullptr);
        ErrorPtr error(raw);  // a missing entry or a failing provider: nothing to do
    }

private:
    // One libsecret call at a time: its synchronous calls each spin a private
    // main loop, and the secret store is used from many threads.
    std::mutex mutex_;
    std::atomic<bool> locked_;
};

struct Decision {
    std::shared_ptr<CredentialStore> store;
    std::string reason;
};

// Whether a session bus could be found at all, asked the way GDBus finds one
// but without loading it: the address in the environment, the usual socket in
// the runtime folder, or a display to start one on. Without any, there is no
// keyring, and the command line need not load libsecret and its dozen libraries
// (a cron job or an SSH session usually has no bus).
bool session_bus_conceivable() {
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    if (set("DBUS_SESSION_BUS_ADDRESS") || set("DISPLAY")) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat status {};
    return runtime && *runtime && ::stat((std::string(runtime) + "/bus").c_str(), &status) == 0 &&
           S_ISSOCK(status.st_mode);
}

const Decision& decision() {
    static const Decision d = [] {
        if (!session_bus_conceivable()) return Decision{nullptr, "no session bus"};
        silence_backend_logs();
        CheckResult result = check_with_deadline();
        Decision made;
        if (result.usable || result.locked) made.store = std::make_shared<SecretServiceStore>(result.locked);
        made.reason = std::move(result.reason);
        return made;
    }();
    return d;
}

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() { return decision().store; }

std::string system_credential_store_status() { return decision().reason; }

}  // namespace jestrel
