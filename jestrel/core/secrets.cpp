#include "jestrel/core/secrets.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>

#include <pwd.h>
#include <unistd.h>

#include <QChar>
#include <QList>
#include <QString>

#include "jestrel/core/fileio.h"
#include "jestrel/core/text.h"

namespace jestrel {
namespace fs = std::filesystem;

namespace {

bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool is_valid_utf8(std::string_view s) { return is_ascii(s) || text::drop_invalid_utf8(s).size() == s.size(); }

// text::trim without copying, and from both ends, so that a line of megabytes
// costs nothing to trim. `s` must be valid UTF-8.
std::string_view trim_view(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        std::size_t next = begin;
        if (!text::is_space(text::next_code_point(s, next))) break;
        begin = next;
    }
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;  // back to the lead byte of the last code point
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t pos = start;
        if (!text::is_space(text::next_code_point(s, pos))) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

// Trims the full Unicode white space set. Values from the environment or the
// credential store need not be UTF-8; those lose only ASCII white space.
std::string trim_value(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(trim_view(s));
    constexpr std::string_view ascii_space = " \t\n\v\f\r";
    const auto begin = s.find_first_not_of(ascii_space);
    if (begin == std::string_view::npos) return {};
    const auto end = s.find_last_not_of(ascii_space);
    return std::string(s.substr(begin, end - begin + 1));
}

std::optional<std::string> environment_value(std::string_view name) {
    // Such a name cannot be an environment variable; getenv would see another one.
    if (name.empty() || name.find('=') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return std::nullopt;
    const char* value = std::getenv(std::string(name).c_str());
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

fs::path home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return fs::path(entry->pw_dir);
    return {};
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

// Upper case, then letters and digits only, both by Unicode rules: "ß" becomes
// "SS", the dotless "ı" becomes "I", "²" stays, combining marks go.
std::string squash(std::string_view raw) {
    std::string out;
    if (is_ascii(raw)) {
        out.reserve(raw.size());
        for (char c : raw) {
            if (c >= 'a' && c <= 'z') out += static_cast<char>(c - 'a' + 'A');
            else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
        }
        return out;
    }
    const QString upper = QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size())).toUpper();
    for (char32_t cp : upper.toUcs4())
        if (QChar::isLetterOrNumber(cp)) text::append_utf8(out, cp);
    return out;
}

const std::unordered_map<std::string, std::string>& names_by_squashed_form() {
    static const auto table = [] {
        std::unordered_map<std::string, std::string> t;
        // emplace keeps the first entry: real names first, then the aliases.
        for (const std::string& name : ALL_SECRET_NAMES) t.emplace(squash(name), name);
        for (const auto& [alias, name] : SECRET_ALIASES) t.emplace(std::string(alias), std::string(name));
        return t;
    }();
    return table;
}

using RawPairs = std::vector<std::pair<std::string, std::string>>;

// Collects the top-level members of a JSON object whose values are texts or
// integers. Like a dictionary, a repeated key keeps its first place and takes
// its last value, even when that value is one we skip.
class TopLevelMembers final : public nlohmann::json_sax<Json> {
public:
    RawPairs pairs() const {
        RawPairs out;
        for (const auto& [key, value] : members_)
            if (value) out.emplace_back(key, *value);
        return out;
    }

    bool null() override { return scalar(std::nullopt); }
    bool boolean(bool) override { return scalar(std::nullopt); }
    bool number_integer(number_integer_t v) override { return scalar(std::to_string(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(std::to_string(v)); }
    bool number_float(number_float_t, const string_t& literal) override {
        // Integers too large for 64 bits arrive here; they are still integers
        // and keep every digit. Fractions and exponents are skipped.
        const bool integral = literal.find_first_of(".eE") == string_t::npos;
        return scalar(integral ? std::optional<std::string>(literal) : std::nullopt);
    }
    bool string(string_t& v) override { return scalar(std::move(v)); }
    bool binary(binary_t&) override { return scalar(std::nullopt); }
    bool start_object(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        if (depth_ == 1) current_key_ = k;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    bool open() {
        if (depth_ == 0 && started_) return false;  // only one top-level value
        if (depth_ == 1) record(std::nullopt);
        started_ = true;
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    bool scalar(std::optional<std::string> value) {
        if (depth_ == 0) return false;  // the text is not an object
        if (depth_ == 1) record(std::move(value));
        return true;
    }
    void record(std::optional<std::string> value) {
        if (auto it = index_.find(current_key_); it != index_.end()) {
            members_[it->second].second = std::move(value);
            return;
        }
        index_.emplace(current_key_, members_.size());
        members_.emplace_back(current_key_, std::move(value));
    }

    int depth_ = 0;
    bool started_ = false;
    std::string current_key_;
    std::vector<std::pair<std::string, std::optional<std::string>>> members_;
    std::unordered_map<std::string, std::size_t> index_;
};

constexpr std::string_view BOM = "\xEF\xBB\xBF";  // U+FEFF in UTF-8

std::string_view drop_leading_boms(std::string_view s) {
    while (s.starts_with(BOM)) s.remove_prefix(BOM.size());
    return s;
}

// The text and integer members of a JSON object; false when the text is not a
// JSON object or no member qualifies.
bool json_pairs(const std::string& text, RawPairs& out) {
    // A BOM ahead of the brace (Windows editors write one) must not turn a JSON
    // key file into lines: line reading would keep the quotes and commas in the
    // values.
    const std::string_view trimmed = trim_view(drop_leading_boms(text));
    if (!trimmed.starts_with('{')) return false;
    TopLevelMembers members;
    if (!Json::sax_parse(trimmed, &members)) return false;
    out = members.pairs();
    return !out.empty();
}

RawPairs line_pairs(const std::string& text) {
    RawPairs out;
    for (const std::string& raw_line : text::split_lines(text)) {
        std::string_view line = trim_view(raw_line);
        if (line.starts_with(BOM)) line = trim_view(drop_leading_boms(line));
        if (line.empty() || line.starts_with('#') || line.starts_with("//")) continue;
        std::string_view rest = line;
        if (text::starts_with_ignoring_ascii_case(rest, "export ")) rest.remove_prefix(7);
        // "=" anywhere wins over ":", so "url: x=y" splits at the "=".
        auto split = rest.find('=');
        if (split == std::string_view::npos) split = rest.find(':');
        if (split == std::string_view::npos) continue;
        out.emplace_back(std::string(rest.substr(0, split)), std::string(rest.substr(split + 1)));
    }
    return out;
}

std::string_view strip_char(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

std::string clean_value(std::string_view raw) {
    return std::string(trim_view(strip_char(strip_char(trim_view(raw), '"'), '\'')));
}

// ".env" alone has no extension; "keys." neither.
bool has_key_file_suffix(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return false;
    const std::string suffix = ascii_lowered(std::string_view(name).substr(dot));
    return std::find(KEY_FILE_SUFFIXES.begin(), KEY_FILE_SUFFIXES.end(), suffix) != KEY_FILE_SUFFIXES.end();
}

bool has_key_file_word(const std::string& name) {
    const std::string lowered =
        is_ascii(name) ? ascii_lowered(name)
                       : QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())).toLower().toStdString();
    for (std::string_view word : {"key", "api", "secret", "token", "jestrel", "env"})
        if (lowered.find(word) != std::string::npos) return true;
    return false;
}

bool is_regular_file_quietly(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);  // follows links: a link to /dev/zero is not one
}

// Matching regular files of one folder in ascending name order; nothing when
// the folder is missing or cannot be listed whole.
std::vector<fs::path> scan_folder(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return {};
    std::vector<fs::path> entries;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return {};
        entries.push_back(it->path());
    }
    if (ec) return {};
    std::sort(entries.begin(), entries.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
    std::vector<fs::path> found;
    for (const fs::path& entry : entries) {
        const std::string name = entry.filename().string();
        if (has_key_file_suffix(name) && has_key_file_word(name) && is_regular_file_quietly(entry))
            found.push_back(entry);
    }
    return found;
}

}  // namespace

std::string SERVICE_NAME() {
    if (const char* service = std::getenv("JESTREL_KEYRING_SERVICE")) return service;
    return "JestrelAI";
}

// ---- Recognising and reading key files ----

std::optional<std::string> _canonical_secret_name(std::string_view raw) {
    const std::string squashed = squash(raw);
    if (squashed.empty()) return std::nullopt;
    const auto& table = names_by_squashed_form();
    if (auto it = table.find(squashed); it != table.end()) return it->second;
    return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> parse_key_text(std::string_view bytes) {
    // Key files are nearly always ASCII, which needs no decoding pass.
    const std::string text = is_ascii(bytes) ? std::string(bytes) : text::drop_invalid_utf8(bytes);
    RawPairs raw;
    if (!json_pairs(text, raw)) raw = line_pairs(text);

    std::vector<std::pair<std::string, std::string>> found;
    std::unordered_map<std::string, std::size_t> position;
    for (const auto& [raw_key, raw_value] : raw) {
        const auto name = _canonical_secret_name(trim_view(raw_key));
        if (!name) continue;
        std::string value = clean_value(raw_value);
        if (value.empty()) continue;
        if (auto it = position.find(*name); it != position.end()) {
            found[it->second].second = std::move(value);
        } else {
            position.emplace(*name, found.size());
            found.emplace_back(*name, std::move(value));
        }
    }
    return found;
}

std::vector<std::pair<std::string, std::string>> parse_key_file(const fs::path& path) {
    // read_file opens without blocking and reads regular files only, so a FIFO
    // or a device behind a key file's name gives nothing instead of hanging.
    const auto content = read_file(path);
    if (!content) return {};
    return parse_key_text(*content);
}

std::vector<fs::path> discover_key_files() {
    const AppPaths& paths = app_paths();
    std::vector<fs::path> candidates = {paths.APP_DIR / "keys.env", paths.APP_DIR / ".env"};
    std::error_code ec;
    if (const fs::path cwd = fs::current_path(ec); !ec) candidates.push_back(cwd / ".env");

    if (const fs::path home = home_directory(); !home.empty()) {
        for (const fs::path& folder :
             {home / "Documents", home / "OneDrive" / "Documents", home / "Desktop", home}) {
            for (fs::path& found : scan_folder(folder)) candidates.push_back(std::move(found));
        }
    }

    std::vector<fs::path> existing;
    for (fs::path& candidate : candidates)
        if (is_regular_file_quietly(candidate)) existing.push_back(std::move(candidate));
    return existing;
}

// ---- The store ----

SecretStore::SecretStore() : SecretStore(system_credential_store()) {}

SecretStore::SecretStore(std::shared_ptr<CredentialStore> store) : store_(std::move(store)) {
    _ensure_dirs();
    secrets_path_ = app_paths().SECRETS_PATH;
}

const Json& SecretStore::file_map_locked() const {
    if (!file_map_) {
        // Missing, unreadable, broken or not an object: empty, and the next
        // write replaces it.
        Json loaded = Json::object();
        if (const auto content = read_file(secrets_path_)) {
            Json parsed = Json::parse(*content, nullptr, /*allow_exceptions=*/false);
            if (parsed.is_object()) loaded = std::move(parsed);
        }
        file_map_ = std::move(loaded);
    }
    return *file_map_;
}

void SecretStore::write_file_locked(Json map) {
    // 0600 from the first byte, whatever the umask, and replaced whole.
    write_file_atomically(secrets_path_, format_json_file(map), 0600);
    file_map_ = std::move(map);
}

std::pair<std::string, SecretStore::Origin> SecretStore::resolve(std::string_view name) const {
    const auto answer = [](std::string value, Origin from) {
        const Origin origin = value.empty() ? Origin::NotSet : from;
        return std::pair{std::move(value), origin};
    };
    if (auto value = environment_value(name)) return answer(trim_value(*value), Origin::Environment);
    if (store_) {
        if (auto value = store_->lookup(SERVICE_NAME(), name); value && !value->empty())
            return answer(trim_value(*value), Origin::Keyring);
    }
    std::lock_guard lock(mutex_);
    const Json& map = file_map_locked();
    const auto it = map.find(name);
    // Only text members are values; anything else in a hand-edited file is not.
    if (it == map.end() || !it->is_string()) return {std::string(), Origin::NotSet};
    return answer(trim_value(it->get_ref<const std::string&>()), Origin::File);
}

std::string SecretStore::get(std::string_view name) const { return resolve(name).first; }

bool SecretStore::has(std::string_view name) const { return !get(name).empty(); }

SecretStore::Origin SecretStore::origin(std::string_view name) const { return resolve(name).second; }

void SecretStore::set(std::string_view name, std::optional<std::string_view> value) {
    const std::string key(name);
    const std::string trimmed = value ? trim_value(*value) : std::string();
    if (store_) {
        if (!trimmed.empty()) {
            if (store_->store(SERVICE_NAME(), key, trimmed)) {
                // It lives in the credential store now; a stale copy in the
                // file would come back if the keyring ever went away.
                std::lock_guard lock(mutex_);
                if (file_map_locked().contains(key)) {
                    Json copy = file_map_locked();
                    copy.erase(key);
                    write_file_locked(std::move(copy));
                }
                return;
            }
            // The store refused: the file keeps the value instead.
        } else {
            store_->remove(SERVICE_NAME(), key);
        }
    }
    std::lock_guard lock(mutex_);
    Json copy = file_map_locked();
    if (trimmed.empty())
        copy.erase(key);
    else
        copy[key] = trimmed;
    write_file_locked(std::move(copy));
}

std::vector<std::string> SecretStore::import_file(const fs::path& path, bool overwrite) {
    std::vector<std::string> stored;
    for (const auto& [name, value] : parse_key_file(path)) {
        if (!overwrite && has(name)) continue;
        set(name, value);
        stored.push_back(name);
    }
    return stored;
}

std::vector<std::string> SecretStore::autoload() {
    std::set<std::string> stored;
    for (const fs::path& file : discover_key_files())
        for (std::string& name : import_file(file, /*overwrite=*/false)) stored.insert(std::move(name));
    return {stored.begin(), stored.end()};
}

bool SecretStore::platform_ready(std::string_view platform) const {
    const auto fields = fields_for(PLATFORM_FIELDS, platform);
    if (fields.empty()) return false;
    return std::all_of(fields.begin(), fields.end(), [&](const CredentialField& f) { return has(f.name); });
}

}  // namespace jestrel
