#pragma once

#include <array>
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
// One object is shared by the window, task and scheduler threads. The fallback
// file is read once, on first use, into a cache; every change rewrites the
// file from a copy of the cache under one lock, so concurrent `set` calls do
// not lose each other's changes. Changes other processes make to the file
// after that first read are not seen.
class SecretStore {
public:
    // Uses the system credential store when one is usable. Creates the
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
    // (the environment included) is left alone.
    std::vector<std::string> import_file(const std::filesystem::path& path, bool overwrite = true);

    // Imports every discovered key file without overwriting; the names stored,
    // distinct and sorted.
    std::vector<std::string> autoload();

    // True when the platform has posting fields and every one has a value.
    bool platform_ready(std::string_view platform) const;

    // Where `get`'s answer comes from; NotSet when it is empty.
    enum class Origin { Environment, Keyring, File, NotSet };
    Origin origin(std::string_view name) const;

    bool keyring_available() const { return store_ != nullptr; }

private:
    std::pair<std::string, Origin> resolve(std::string_view name) const;
    const Json& file_map_locked() const;
    void write_file_locked(Json map);

    std::shared_ptr<CredentialStore> store_;
    std::filesystem::path secrets_path_;
    mutable std::mutex mutex_;            // guards file_map_
    mutable std::optional<Json> file_map_;  // the fallback file, once read
};

// The secret name a key-file key stands for: the first name of ALL_SECRET_NAMES
// whose squashed form (upper case, Unicode letters and digits only) equals the
// key's, else the SECRET_ALIASES entry, else nullopt.
std::optional<std::string> _canonical_secret_name(std::string_view raw);

// Recognised keys of a key file's bytes, in order of first appearance; a later
// value for the same name replaces the earlier one. A JSON object is read by
// its text and integer members; anything else line by line as NAME=value or
// NAME: value, with "export ", quotes, comments and byte-order marks handled.
std::vector<std::pair<std::string, std::string>> parse_key_text(std::string_view bytes);

// parse_key_text of a file's content; nothing for a file that cannot be read,
// is not a regular file, or is implausibly large.
std::vector<std::pair<std::string, std::string>> parse_key_file(const std::filesystem::path& path);

// Key files that exist, most private first: APP_DIR/keys.env, APP_DIR/.env,
// ./.env, then the matching files of ~/Documents, ~/OneDrive/Documents,
// ~/Desktop and ~ (not recursive, by name).
std::vector<std::filesystem::path> discover_key_files();

}  // namespace jestrel
