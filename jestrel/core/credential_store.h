#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace jestrel {

// The operating system's credential store: one password per (service, user).
//
// Implementations swallow their own failures. `lookup` answers nullopt both for
// "no such entry" and for "the store failed", `store` answers false when the
// value was not saved, and `remove` ignores every error, a missing entry
// included. The secret store decides from these answers where a value goes.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    virtual std::optional<std::string> lookup(std::string_view service, std::string_view user) = 0;
    virtual bool store(std::string_view service, std::string_view user, std::string_view password) = 0;
    virtual void remove(std::string_view service, std::string_view user) = 0;

    // A store whose collection exists but is locked: lookups find nothing and
    // stores fail until it is unlocked, so nothing read from it is trusted then.
    virtual bool locked() { return false; }
    // Asks the desktop to unlock, which may show a password prompt and wait for
    // the user. True when the store is usable afterwards.
    virtual bool unlock() { return false; }
    // True when an entry exists but sits in a locked collection (its value
    // cannot be read without unlocking).
    virtual bool has_locked_entry(std::string_view service, std::string_view user) {
        (void)service;
        (void)user;
        return false;
    }
};

// The desktop's Secret Service (GNOME keyring, KWallet, KeePassXC...) when one is
// there: a session bus, an owner of the secrets name, and a default collection.
// When that collection is locked the store says so (`locked`) and can be asked
// to `unlock`. Otherwise nullptr, and callers keep their secrets in their own file.
//
// The check runs once per process (the first caller pays for it, later callers
// get the cached answer) and is bounded: it never takes more than about a
// second, even when the provider never answers.
std::shared_ptr<CredentialStore> system_credential_store();

// Why the check decided as it did, in a few words ("no session bus", "no owner
// of org.freedesktop.secrets", "default collection locked", ...), for
// diagnostics. Runs the check when it has not run yet.
std::string system_credential_store_status();

}  // namespace jestrel
