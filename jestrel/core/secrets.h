#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jestrel/core/config.h"
#include "jestrel/core/credential_store.h"

namespace jestrel {

// The credential-store service every secret lives under: JESTREL_KEYRING_SERVICE
// when that variable is set (even to an empty value), else "JestrelAI".
std::string SERVICE_NAME();

// Extensions of the files the folder scan of `discover_key_files` picks up.
inline constexpr std::array<std::string_view, 3> KEY_FILE_SUFFIXES = {".env", ".txt", ".json"};

// Names people give their keys in key files, by squashed form (upper case,
// letters and digits only), mapped to our secret names.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 26> SECRET_ALIASES = {{
    {"OPENAI", "OPENAI_API_KEY"},
    {"OPENAIKEY", "OPENAI_API_KEY"},
    {"OPENAIAPIKEY", "OPENAI_API_KEY"},
    {"OPENAISECRETKEY", "OPENAI_API_KEY"},
    {"ANTHROPIC", "ANTHROPIC_API_KEY"},
    {"ANTHROPICKEY", "ANTHROPIC_API_KEY"},
    {"CLAUDEAPIKEY", "ANTHROPIC_API_KEY"},
    {"GEMINI", "GEMINI_API_KEY"},
    {"GEMINIKEY", "GEMINI_API_KEY"},
    {"GEMINIAPIKEY", "GEMINI_API_KEY"},
    {"GOOGLEAPIKEY", "GEMINI_API_KEY"},
    {"GOOGLEAISTUDIOKEY", "GEMINI_API_KEY"},
    {"NANOBANANAKEY", "GEMINI_API_KEY"},
    {"IMGBB", "IMGBB_API_KEY"},
    {"IMGBBKEY", "IMGBB_API_KEY"},
    {"ELEVENLABS", "ELEVENLABS_API_KEY"},
    {"ELEVENLABSKEY", "ELEVENLABS_API_KEY"},
    {"ELEVENLABSAPIKEY", "ELEVENLABS_API_KEY"},
    {"XIAPIKEY", "ELEVENLABS_API_KEY"},
    {"TWITTERCONSUMERKEY", "TWITTER_API_KEY"},
    {"TWITTERCONSUMERSECRET", "TWITTER_API_SECRET"},
    {"XAPIKEY", "TWITTER_API_KEY"},
    {"XAPISECRET", "TWITTER_API_SECRET"},
    {"FACEBOOKTOKEN", "FACEBOOK_PAGE_ACCESS_TOKEN"},
    {"INSTAGRAMTOKEN", "INSTAGRAM_ACCESS_TOKEN"},
    {"THREADSTOKEN", "THREADS_ACCESS_TOKEN"},
}};

// Keys and tokens by secret name (ALL_SECRET_NAMES). A value comes from the
// process environment first, then the OS credential store, then the fallback
// file SECRETS_PATH (owner-only, 0600). Values are trimmed; an unset secret
// reads as "".
//
// One object is shared by the window, task and scheduler threads, and other
// processes (the command line, a second window) use the same file. A read
// serves a cached copy of the file for as long as the file is the same one
// (device, inode, size, modification time: one stat per read); every change
// takes an exclusive lock on "secrets.json.lock" beside it, re-reads the file,
// applies its one change and replaces the file atomically, so no process loses
// another's key.
//
// A fallback file that does not parse is never overwritten: the next change
// moves it aside as "secrets.json.broken-YYYYmmdd-HHMMSS" and starts a new file.
//
// While the keyring is locked or missing, values go to the file and removals
// cannot reach the keyring. The names concerned (never the values) are kept in
// "keyring-pending.json" in the application folder; the first process that
// finds the keyring usable again moves those values into it and applies those
// removals, so what was saved last is what is read.
class SecretStore {
public:
    // Uses the system credential store when there is one. Creates the
    // application folders; the fallback file is not read yet.
    SecretStore();
    // Uses `store` (nullptr: environment and fallback file only).
    explicit SecretStore(std::shared_ptr<CredentialStore> store);

    SecretStore(const SecretStore&) = delete;
    SecretStore& operator=(const SecretStore&) = delete;

    std::string get(std::string_view name) const;

    // Saves the trimmed value, or removes the secret when it is empty or
    // absent. A non-empty value lands in exactly one place: the credential
    // store when it takes it, else the fallback file. Clearing removes it from
    // both. The environment is never changed. Throws std::system_error when
    // the fallback file cannot be written.
    void set(std::string_view name, std::optional<std::string_view> value);

    bool has(std::string_view name) const;

    // Stores every recognised key of a key file and returns the names stored,
    // in file order. With `overwrite` false a name that already has a value
    // (the environment and a locked keyring included) is left alone.
    std::vector<std::string> import_file(const std::filesystem::path& path, bool overwrite = true);

    // Imports every discovered key file without overwriting; the names stored,
    // distinct and sorted.
    std::vector<std::string> autoload();

    // True when the platform has posting fields and every one has a value.
    bool platform_ready(std::string_view platform) const;

    // Where `get`'s answer comes from; NotSet when it is empty. KeyringLocked:
    // the keyring holds an entry that cannot be read until it is unlocked.
    enum class Origin { Environment, Keyring, File, KeyringLocked, NotSet };
    Origin origin(std::string_view name) const;

    // True when the keyring can be read and written right now.
    bool keyring_available() const { return usable_keyring() != nullptr; }

    // Lets a locked keyring be unlocked through the desktop's password prompt,
    // asked once per process the first time the keyring is needed. Off by
    // default: the command line must never wait on a prompt.
    void set_unlock_prompt(bool allowed) { unlock_prompt_ = allowed; }

    // Receives the sentences meant for the user about the store's own files
    // (an unreadable fallback file kept aside). They always go to the log too.
    void set_notice_handler(std::function<void(const std::string&)> handler);

    // Files holding secrets that could not be read: the fallback file when it
    // does not parse, then the broken copies kept aside, by name.
    std::vector<std::filesystem::path> unreadable_files() const;

private:
    struct FileIdentity {
        bool exists = false;
        unsigned long long device = 0, inode = 0;
        long long size = 0, mtime_sec = 0, mtime_nsec = 0;
        bool operator==(const FileIdentity&) const = default;
    };
    // What happens to a name's entry in the record of changes the keyring missed.
    enum class Pending { Keep, Clear, Store, Remove };

    CredentialStore* usable_keyring() const;
    void replay_pending() const;
    std::pair<std::string, Origin> resolve(std::string_view name, bool look_into_locked_keyring) const;
    const Json& file_map_locked() const;
    void change_file(const std::string& name, const std::string& value, bool only_if_held, Pending pending);
    void write_file_locked(const Json& map) const;
    void keep_broken_file_aside_locked() const;
    void update_pending_locked(const std::string& name, Pending pending) const;
    void notice(const std::string& message) const;

    std::shared_ptr<CredentialStore> store_;
    std::filesystem::path secrets_path_;
    std::filesystem::path lock_path_;
    std::filesystem::path pending_path_;
    std::atomic<bool> unlock_prompt_ = false;
    mutable std::once_flag replayed_;
    mutable std::mutex mutex_;              // guards everything below
    mutable std::optional<Json> file_map_;  // the fallback file as last read
    mutable FileIdentity file_identity_;    // ...and which file that was
    mutable bool file_broken_ = false;      // it exists but does not parse
    std::function<void(const std::string&)> on_notice_;
};

// The secret name a key-file key stands for: the first name of ALL_SECRET_NAMES
// whose squashed form (upper case, Unicode letters and digits only) equals the
// key's, else the SECRET_ALIASES entry, else nullopt.
std::optional<std::string> _canonical_secret_name(std::string_view raw);

// Recognised keys of a key file's bytes, in order of first appearance; a later
// value for the same name replaces the earlier one. A text that begins with "{"
// is JSON: one flat object whose text and integer members are read; anything
// else (invalid JSON, nested objects or lists, no text member) gives nothing,
// with the reason in `problem`. Other texts are read line by line as NAME=value
// or NAME: value, with "export ", quotes, comments and byte-order marks
// handled: a quoted value ends at its closing quote, an unquoted one before " #".
// `ignored` counts the names that stand for no secret of ours.
std::vector<std::pair<std::string, std::string>> parse_key_text(std::string_view bytes,
                                                                std::string* problem = nullptr,
                                                                std::size_t* ignored = nullptr);

// parse_key_text of a file's content; nothing for a file that cannot be read,
// is not a regular file, or is implausibly large.
std::vector<std::pair<std::string, std::string>> parse_key_file(const std::filesystem::path& path,
                                                                std::string* problem = nullptr,
                                                                std::size_t* ignored = nullptr);

// Key files that exist, most private first: APP_DIR/keys.env, APP_DIR/.env,
// ./.env, then the matching files of ~/Documents, ~/OneDrive/Documents,
// ~/Desktop and ~ (not recursive, by name).
std::vector<std::filesystem::path> discover_key_files();

// `message` with every occurrence of the given values replaced by "[redacted]".
// One pass over the original text: at each place the longest value that
// matches is blanked, and no replacement is searched again, so a short secret
// (one letter, say) cannot eat into the "[redacted]" written for another.
// Empty values are ignored.
std::string redact_values(std::string_view message, std::vector<std::string> values);

}  // namespace jestrel
