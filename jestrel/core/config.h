#pragma once

#include <filesystem>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace jestrel {

// Every JSON value the program keeps keeps its members in the order written.
using Json = nlohmann::ordered_json;

// A value that may be absent, as JSON: the value, or null.
template <typename T>
Json json_or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Where the per-user files live. Computed from the environment the first time
// they are asked for, then fixed for the life of the process.
struct AppPaths {
    std::filesystem::path APP_DIR;
    std::filesystem::path SETTINGS_PATH;
    std::filesystem::path SECRETS_PATH;
    std::filesystem::path DB_PATH;
    std::filesystem::path AUDIO_DIR;
    std::filesystem::path LOG_DIR;

    // JESTREL_HOME when set (an empty value names the working folder), else
    // ~/.jestrel_ai.
    static AppPaths from_environment();
};

const AppPaths& app_paths();

// Recomputes the paths from the current environment. Only for tests, which give
// each case a fresh JESTREL_HOME; the program itself never moves its folder.
void reset_app_paths_for_testing();

// The folder of read-only shipped files: "assets" and the terms documents.
const std::filesystem::path& ASSETS_ROOT();

// Creates APP_DIR, AUDIO_DIR and LOG_DIR with any missing parents.
void _ensure_dirs();

inline constexpr std::string_view LOCAL_AI_MODEL = "llama3.1";
inline constexpr std::string_view LOCAL_AI_GENERATE_URL = "http://localhost:11434/api/generate";

// The non-secret settings with their defaults, in the order a saved file lists them.
extern const Json DEFAULT_SETTINGS;

// One settings snapshot. `get` and `set` are safe to call from several threads
// at once; changes reach the disk only through `save`.
class Settings {
public:
    Settings();  // a copy of DEFAULT_SETTINGS
    explicit Settings(Json values);
    Settings(const Settings& other);
    Settings& operator=(const Settings& other);

    // Reads SETTINGS_PATH and lays its members over the defaults. A missing
    // file gives the defaults; so does one that cannot be read (not a file,
    // broken JSON or UTF-8, not an object), with a notice each time, as such a
    // file is the user's settings gone wrong, not an empty slate.
    static Settings load();

    // Writes the record to SETTINGS_PATH. A record made by `load` writes only
    // the keys set or removed since: under a lock beside the file it re-reads
    // the file, applies those changes and replaces it atomically, so two
    // processes saving different keys both keep their change. Any other record
    // is written whole. An unreadable file is kept aside (renamed with a time
    // stamp, with a notice) rather than overwritten. Afterwards the record
    // holds what was written.
    void save() const;

    // Hears what `load` and `save` have to tell about an unreadable settings
    // file (also logged as a warning). One handler for the process.
    static void set_notice_handler(std::function<void(const std::string&)> handler);
    // The notice `load` gives for the settings file as it is now; nullopt when
    // the file is missing or readable.
    static std::optional<std::string> file_problem();

    // The stored value (null included), else the default, else `fallback`.
    Json get(std::string_view key, const Json& fallback = nullptr) const;
    void set(std::string_view key, Json value);

    // Drops a stored key; false when the record does not hold it.
    bool remove(std::string_view key);

    // A copy of the whole map, in order.
    Json values() const;

private:
    mutable std::mutex mutex_;
    mutable Json values_;
    // Keys set or removed since the record was loaded; a record that was not
    // loaded from the file is written whole.
    mutable std::set<std::string, std::less<>> changed_;
    mutable bool whole_ = true;
};

// An on/off setting as stored. The file is the user's to edit and `config set`
// stores what it is given, so a switch may hold 1, "yes" or "off" as well as
// true: the usual words and numbers read as what they say, any other text as on.
// A value that says nothing (null, blank text, a list) gives `unset`, which each
// caller picks so that an unreadable switch fails safe (dry run stays on).
bool switch_on(const Json& value, bool unset = false);

// The one settings record that the pipeline and all its collaborators read.
// `reload` swaps in a fresh record for everyone at once; a reader keeps the whole
// record it took (old or new) for as long as it holds the pointer.
class SharedSettings {
public:
    explicit SharedSettings(std::shared_ptr<Settings> record = std::make_shared<Settings>());

    std::shared_ptr<Settings> current() const;
    void replace(std::shared_ptr<Settings> record);

    // Shorthand for current()->get(...).
    Json get(std::string_view key, const Json& fallback = nullptr) const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<Settings> record_;
};

// Parses settings file content and lays it over the defaults; the defaults alone
// when the text is not a JSON object.
Json merge_settings_text(std::string_view content);

// Formats settings (or any JSON value) as the files on disk are written: two-space
// indentation, one member per line, non-ASCII as \u escapes, no final newline.
std::string format_json_file(const Json& value);

// A setting read as an integer: numbers truncated, texts of digits parsed,
// anything else `fallback`.
int setting_as_int(const Json& value, int fallback);

std::string get_local_ai_model();
std::string get_local_ai_url();

// ---- Platforms and credential tables ----

extern const std::vector<std::string> PLATFORMS;            // twitter, facebook, instagram, threads
extern const std::vector<std::string> CONNECTOR_PLATFORMS;  // PLATFORMS + tiktok

struct CredentialField {
    std::string platform;  // empty for AI_FIELDS
    std::string name;      // secret name
    std::string label;     // shown beside the input field; empty for token fields
};

extern const std::vector<CredentialField> PLATFORM_FIELDS;
extern const std::vector<CredentialField> AI_FIELDS;
extern const std::vector<CredentialField> OAUTH_FIELDS;
extern const std::vector<CredentialField> OAUTH_TOKEN_FIELDS;
extern const std::vector<std::string> ALL_SECRET_NAMES;

// The fields of one platform in a table, in table order.
std::vector<CredentialField> fields_for(const std::vector<CredentialField>& table,
                                        std::string_view platform);

}  // namespace jestrel
