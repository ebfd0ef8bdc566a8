#include "jestrel/core/config.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

#include "jestrel/core/buildinfo.h"
#include "jestrel/core/fileio.h"
#include "jestrel/core/logging.h"
#include "jestrel/core/text.h"

namespace jestrel {
namespace fs = std::filesystem;

// ---- Paths ----

namespace {

fs::path home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    return fs::current_path();
}

std::mutex paths_mutex;
std::unique_ptr<AppPaths> current_paths;

}  // namespace

AppPaths AppPaths::from_environment() {
    AppPaths p;
    if (const char* home = std::getenv("JESTREL_HOME")) {
        p.APP_DIR = *home ? fs::absolute(fs::path(home)) : fs::current_path();
    } else {
        p.APP_DIR = home_directory() / ".jestrel_ai";
    }
    p.SETTINGS_PATH = p.APP_DIR / "settings.json";
    p.SECRETS_PATH = p.APP_DIR / "secrets.json";
    p.DB_PATH = p.APP_DIR / "jokes.db";
    p.AUDIO_DIR = p.APP_DIR / "audio";
    p.LOG_DIR = p.APP_DIR / "logs";
    return p;
}

const AppPaths& app_paths() {
    std::lock_guard lock(paths_mutex);
    if (!current_paths) current_paths = std::make_unique<AppPaths>(AppPaths::from_environment());
    return *current_paths;
}

void reset_app_paths_for_testing() {
    std::lock_guard lock(paths_mutex);
    // The old record stays alive: callers may still hold references to it.
    static std::vector<std::unique_ptr<AppPaths>> retired;
    if (current_paths) retired.push_back(std::move(current_paths));
    current_paths = std::make_unique<AppPaths>(AppPaths::from_environment());
}

const fs::path& ASSETS_ROOT() {
    static const fs::path root = buildinfo::run_layout().assets_root;
    return root;
}

void _ensure_dirs() {
    const AppPaths& p = app_paths();
    fs::create_directories(p.APP_DIR);
    fs::create_directories(p.AUDIO_DIR);
    fs::create_directories(p.LOG_DIR);
}

// ---- Settings ----

const Json DEFAULT_SETTINGS = {
    {"ai_provider", "auto"},
    {"ollama_model", LOCAL_AI_MODEL},
    {"local_ai_url", LOCAL_AI_GENERATE_URL},
    {"openai_model", "gpt-6-luna"},
    {"anthropic_model", "claude-haiku-5-5"},
    {"elevenlabs_voice_id", "21m00Tcm4TlvDq8ikWAM"},
    {"jokes_per_day", 3},
    {"post_times", Json::array({"10:00", "14:00", "20:00"})},
    {"styles", Json::array({"one_liner", "observational", "audio_engineer"})},
    {"approval_mode", "manual"},
    {"min_jestrel_score", 30},
    {"punch_up", true},
    {"punch_up_pool", 3},
    {"enabled_platforms", Json::array()},
    {"dry_run", true},
    {"hashtags", "#JestrelAI #Quipforge"},
    {"image_mode", "card"},
    {"image_model", "gemini-3.1-flash-image"},
    {"image_look", "cartoon"},
    {"image_size", "2K"},
    {"image_host", "imgbb"},
    {"auto_image_on_approve", false},
};

Settings::Settings() : values_(DEFAULT_SETTINGS) {}
Settings::Settings(Json values) : values_(std::move(values)) {}
Settings::Settings(const Settings& other) {
    std::lock_guard lock(other.mutex_);
    values_ = other.values_;
    changed_ = other.changed_;
    whole_ = other.whole_;
}

Settings& Settings::operator=(const Settings& other) {
    if (this != &other) {
        const Settings copy(other);
        std::lock_guard lock(mutex_);
        values_ = std::move(copy.values_);
        changed_ = std::move(copy.changed_);
        whole_ = copy.whole_;
    }
    return *this;
}

Json merge_settings_text(std::string_view content) {
    Json merged = DEFAULT_SETTINGS;
    Json parsed = Json::parse(content, nullptr, /*allow_exceptions=*/false);
    if (!parsed.is_object()) return merged;  // broken JSON parses as "discarded"
    // ordered_json keeps an existing key in place on assignment and appends new
    // ones, which is exactly the merge order we want.
    for (auto& [key, value] : parsed.items()) merged[key] = std::move(value);
    return merged;
}

namespace {

std::mutex notice_mutex;
std::function<void(const std::string&)> notice_handler;

void settings_notice(const std::string& message) {
    logging::warning("%s", message);
    std::lock_guard lock(notice_mutex);
    if (notice_handler) notice_handler(message);
}

// What the settings file holds: nullopt when it cannot be used (not a regular
// file, unreadable, broken JSON or UTF-8, not an object). A missing file, or
// one of blanks only, is an empty object.
std::optional<Json> read_settings_file(const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (!fs::exists(status)) return Json::object();
    if (!fs::is_regular_file(status)) return std::nullopt;
    const auto content = read_file(path);
    if (!content) return std::nullopt;
    if (content->find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
    Json parsed = Json::parse(*content, nullptr, /*allow_exceptions=*/false);  // ill-formed UTF-8 fails too
    if (!parsed.is_object()) return std::nullopt;
    return parsed;
}

Json over_defaults(Json file) {
    Json merged = DEFAULT_SETTINGS;
    // ordered_json keeps an existing key in place on assignment and appends new
    // ones, which is exactly the merge order we want.
    for (auto& [key, value] : file.items()) merged[key] = std::move(value);
    return merged;
}

}  // namespace

void Settings::set_notice_handler(std::function<void(const std::string&)> handler) {
    std::lock_guard lock(notice_mutex);
    notice_handler = std::move(handler);
}

namespace {

std::string unreadable_notice(const fs::path& path) {
    return "The settings file " + path.string() +
           " cannot be read, so the default settings are in use; it will be kept aside with a time stamp at the "
           "next save. Fix it (it must hold one JSON object) to get your settings back.";
}

}  // namespace

std::optional<std::string> Settings::file_problem() {
    const fs::path& path = app_paths().SETTINGS_PATH;
    if (read_settings_file(path)) return std::nullopt;
    return unreadable_notice(path);
}

Settings Settings::load() {
    _ensure_dirs();
    const fs::path& path = app_paths().SETTINGS_PATH;
    Settings loaded;
    loaded.whole_ = false;
    if (auto file = read_settings_file(path))
        loaded.values_ = over_defaults(std::move(*file));
    else
        settings_notice(unreadable_notice(path));
    return loaded;
}

std::string format_json_file(const Json& value) {
    return value.dump(2, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

void Settings::save() const {
    _ensure_dirs();
    const fs::path& path = app_paths().SETTINGS_PATH;
    FileLock file_lock(fs::path(path.string() + ".lock"));
    std::lock_guard lock(mutex_);
    std::optional<Json> on_disk = read_settings_file(path);
    if (!on_disk) {
        const fs::path aside = keep_aside_as_broken(path);
        settings_notice("The settings file " + path.string() + " could not be read, so it was kept as " +
                        aside.string() + " and a new one was started.");
        on_disk = Json::object();
    }
    Json written = values_;
    if (!whole_) {
        // Another process may have saved since this record was loaded: only
        // this record's own changes go over what the file holds now.
        written = over_defaults(std::move(*on_disk));
        for (const std::string& key : changed_) {
            if (const auto it = values_.find(key); it != values_.end())
                written[key] = *it;
            else
                written.erase(key);
        }
    }
    write_file_atomically(path, format_json_file(written));
    values_ = std::move(written);
    changed_.clear();
    whole_ = false;
}

Json Settings::get(std::string_view key, const Json& fallback) const {
    {
        std::lock_guard lock(mutex_);
        if (auto it = values_.find(key); it != values_.end()) return *it;
    }
    if (auto it = DEFAULT_SETTINGS.find(key); it != DEFAULT_SETTINGS.end()) return *it;
    return fallback;
}

void Settings::set(std::string_view key, Json value) {
    std::lock_guard lock(mutex_);
    values_[std::string(key)] = std::move(value);
    changed_.emplace(key);
}

bool Settings::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    changed_.emplace(key);
    return values_.erase(std::string(key)) > 0;
}

Json Settings::values() const {
    std::lock_guard lock(mutex_);
    return values_;
}

SharedSettings::SharedSettings(std::shared_ptr<Settings> record) : record_(std::move(record)) {}

std::shared_ptr<Settings> SharedSettings::current() const {
    std::lock_guard lock(mutex_);
    return record_;
}

void SharedSettings::replace(std::shared_ptr<Settings> record) {
    std::lock_guard lock(mutex_);
    record_ = std::move(record);
}

Json SharedSettings::get(std::string_view key, const Json& fallback) const { return current()->get(key, fallback); }

// ---- The local writer's model and address ----

namespace {

// A setting is "unset" for these two readers when it is null, empty, false or zero.
bool is_blank_setting(const Json& value) {
    if (value.is_null()) return true;
    if (value.is_string()) return value.get_ref<const std::string&>().empty();
    if (value.is_boolean()) return !value.get<bool>();
    if (value.is_number()) return value.get<double>() == 0.0;
    if (value.is_array() || value.is_object()) return value.empty();
    return false;
}

std::string setting_as_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    return value.dump();
}

}  // namespace

int setting_as_int(const Json& value, int fallback) {
    if (value.is_number()) {
        // Converting a double beyond int's range is undefined: pin it first.
        const double number = value.get<double>();
        constexpr double low = std::numeric_limits<int>::min(), high = std::numeric_limits<int>::max();
        return static_cast<int>(std::clamp(std::trunc(number), low, high));
    }
    if (value.is_string()) {
        try {
            return std::stoi(value.get<std::string>());
        } catch (const std::exception&) {
        }
    }
    return fallback;
}

std::string get_local_ai_model() {
    Json value = Settings::load().get("ollama_model", std::string(LOCAL_AI_MODEL));
    if (is_blank_setting(value)) return std::string(LOCAL_AI_MODEL);
    std::string model = text::trim(setting_as_text(value));
    return model.empty() ? std::string(LOCAL_AI_MODEL) : model;
}

std::string get_local_ai_url() {
    Json value = Settings::load().get("local_ai_url", std::string(LOCAL_AI_GENERATE_URL));
    if (is_blank_setting(value)) return std::string(LOCAL_AI_GENERATE_URL);
    std::string url = text::trim(setting_as_text(value));
    // Only the local machine may serve the local writer: jokes and prompts must not
    // leave it through a setting that looks local but is not.
    if (!url.starts_with("http://127.0.0.1") && !url.starts_with("http://localhost"))
        return std::string(LOCAL_AI_GENERATE_URL);
    return url;
}

// ---- Credential tables ----

const std::vector<std::string> PLATFORMS = {"twitter", "facebook", "instagram", "threads"};
const std::vector<std::string> CONNECTOR_PLATFORMS = {"twitter", "facebook", "instagram", "threads",
                                                      "tiktok"};

const std::vector<CredentialField> PLATFORM_FIELDS = {
    {"twitter", "TWITTER_API_KEY", "API key (consumer key)"},
    {"twitter", "TWITTER_API_SECRET", "API key secret"},
    {"twitter", "TWITTER_ACCESS_TOKEN", "Access token"},
    {"twitter", "TWITTER_ACCESS_TOKEN_SECRET", "Access token secret"},
    {"facebook", "FACEBOOK_PAGE_ID", "Facebook Page ID"},
    {"facebook", "FACEBOOK_PAGE_ACCESS_TOKEN", "Page access token"},
    {"instagram", "INSTAGRAM_BUSINESS_ACCOUNT_ID", "Instagram business account ID"},
    {"instagram", "INSTAGRAM_ACCESS_TOKEN", "Access token (same as Page token)"},
    {"threads", "THREADS_USER_ID", "Threads user ID"},
    {"threads", "THREADS_ACCESS_TOKEN", "Threads access token"},
};

const std::vector<CredentialField> AI_FIELDS = {
    {"", "OPENAI_API_KEY", "OpenAI API key (joke brain)"},
    {"", "ANTHROPIC_API_KEY", "Anthropic API key (alternate brain)"},
    {"", "GEMINI_API_KEY", "Google Gemini API key (Nano Banana 2 images)"},
    {"", "ELEVENLABS_API_KEY", "ElevenLabs API key (voice mode)"},
    {"", "IMGBB_API_KEY", "imgbb API key (public image host for Instagram)"},
};

const std::vector<CredentialField> OAUTH_FIELDS = {
    {"twitter", "TWITTER_OAUTH_CLIENT_ID", "X app Client ID (OAuth 2.0)"},
    {"twitter", "TWITTER_OAUTH_CLIENT_SECRET", "X app Client Secret (blank for public apps)"},
    {"facebook", "META_APP_ID", "Meta app ID"},
    {"facebook", "META_APP_SECRET", "Meta app secret"},
    {"instagram", "META_APP_ID", "Meta app ID"},
    {"instagram", "META_APP_SECRET", "Meta app secret"},
    {"threads", "THREADS_APP_ID", "Threads app ID"},
    {"threads", "THREADS_APP_SECRET", "Threads app secret"},
};

const std::vector<CredentialField> OAUTH_TOKEN_FIELDS = {
    {"twitter", "TWITTER_OAUTH_ACCESS_TOKEN", ""},
    {"twitter", "TWITTER_OAUTH_REFRESH_TOKEN", ""},
    {"twitter", "TWITTER_OAUTH_EXPIRES_AT", ""},
    {"facebook", "FACEBOOK_PAGE_ID", ""},
    {"facebook", "FACEBOOK_PAGE_ACCESS_TOKEN", ""},
    {"instagram", "INSTAGRAM_BUSINESS_ACCOUNT_ID", ""},
    {"instagram", "INSTAGRAM_ACCESS_TOKEN", ""},
    {"threads", "THREADS_USER_ID", ""},
    {"threads", "THREADS_ACCESS_TOKEN", ""},
    {"threads", "THREADS_OAUTH_EXPIRES_AT", ""},
};

namespace {

std::vector<std::string> union_of_secret_names() {
    std::vector<std::string> names;
    auto add = [&](const std::vector<CredentialField>& table) {
        for (const auto& field : table)
            if (std::find(names.begin(), names.end(), field.name) == names.end()) names.push_back(field.name);
    };
    add(PLATFORM_FIELDS);
    add(AI_FIELDS);
    add(OAUTH_FIELDS);
    add(OAUTH_TOKEN_FIELDS);
    return names;
}

}  // namespace

// Defined after the four tables in this file, so they are built first.
const std::vector<std::string> ALL_SECRET_NAMES = union_of_secret_names();

std::vector<CredentialField> fields_for(const std::vector<CredentialField>& table, std::string_view platform) {
    std::vector<CredentialField> fields;
    for (const auto& field : table)
        if (field.platform == platform) fields.push_back(field);
    return fields;
}

bool switch_on(const Json& value, bool unset) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0;
    if (!value.is_string()) return unset;
    std::string word = text::trim(value.get_ref<const std::string&>());
    std::transform(word.begin(), word.end(), word.begin(), [](unsigned char c) { return std::tolower(c); });
    if (word.empty()) return unset;
    return !(word == "false" || word == "0" || word == "no" || word == "off");
}

}  // namespace jestrel
