#include "jestrel/core/secrets.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QChar>
#include <QList>
#include <QString>

#include "jestrel/core/timestamps.h"
#include "jestrel/core/fileio.h"
#include "jestrel/core/logging.h"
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
    bool nested() const { return nested_; }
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
        if (depth_ == 1) {
            record(std::nullopt);
            nested_ = true;
        }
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
    bool nested_ = false;  // a member holds an object or a list
    std::string current_key_;
    std::vector<std::pair<std::string, std::optional<std::string>>> members_;
    std::unordered_map<std::string, std::size_t> index_;
};

constexpr std::string_view BOM = "\xEF\xBB\xBF";  // U+FEFF in UTF-8

std::string_view drop_leading_boms(std::string_view s) {
    while (s.starts_with(BOM)) s.remove_prefix(BOM.size());
    return s;
}

// A text that begins with "{" is meant as JSON: its text and integer members
// when it is one flat object, else nothing and the reason in `problem`. Line
// reading such a text would import fragments like `{"a":1}}` as keys. False
// when the text does not begin with "{".
bool json_pairs(const std::string& text, RawPairs& out, std::string& problem) {
    // A BOM ahead of the brace (Windows editors write one) must not turn a JSON
    // key file into lines: line reading would keep the quotes and commas in the
    // values.
    const std::string_view trimmed = trim_view(drop_leading_boms(text));
    if (!trimmed.starts_with('{')) return false;
    TopLevelMembers members;
    if (!Json::sax_parse(trimmed, &members))
        problem = "it begins with \"{\" but is not valid JSON";
    else if (members.nested())
        problem = "it is JSON with nested objects or lists; a key file holds one flat object of names and texts";
    else if ((out = members.pairs()).empty())
        problem = "it is a JSON object without any text values";
    return true;
}

// The value part of a NAME=value line, dotenv style: a quoted value ends at its
// closing quote (whatever follows is a comment), an unquoted one before " #".
std::string_view line_value(std::string_view raw) {
    const std::string_view value = trim_view(raw);
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
        const std::size_t close = value.find(value.front(), 1);
        if (close != std::string_view::npos) return value.substr(1, close - 1);
        return value;  // no closing quote: the quote is stripped later like any other
    }
    for (std::size_t at = 0; at + 1 < value.size(); ++at)
        if ((value[at] == ' ' || value[at] == '\t') && value[at + 1] == '#') return value.substr(0, at);
    return value;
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
        out.emplace_back(std::string(rest.substr(0, split)), std::string(line_value(rest.substr(split + 1))));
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

std::vector<std::pair<std::string, std::string>> parse_key_text(std::string_view bytes, std::string* problem,
                                                                std::size_t* ignored) {
    // Key files are nearly always ASCII, which needs no decoding pass.
    const std::string text = is_ascii(bytes) ? std::string(bytes) : text::drop_invalid_utf8(bytes);
    RawPairs raw;
    std::string json_problem;
    if (!json_pairs(text, raw, json_problem)) raw = line_pairs(text);
    if (problem) *problem = json_problem;

    std::vector<std::pair<std::string, std::string>> found;
    std::unordered_map<std::string, std::size_t> position;
    for (const auto& [raw_key, raw_value] : raw) {
        const auto name = _canonical_secret_name(trim_view(raw_key));
        if (!name) {
            if (ignored) ++*ignored;
            continue;
        }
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

std::vector<std::pair<std::string, std::string>> parse_key_file(const fs::path& path, std::string* problem,
                                                                std::size_t* ignored) {
    // read_file opens without blocking and reads regular files only, so a FIFO
    // or a device behind a key file's name gives nothing instead of hanging.
    const auto content = read_file(path);
    if (!content) return {};
    return parse_key_text(*content, problem, ignored);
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

namespace {

constexpr std::string_view BROKEN_INFIX = ".broken-";

bool only_white_space(std::string_view s) {
    return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::string local_stamp() { return local_time_text("%Y%m%d-%H%M%S", std::time(nullptr)); }

// The record of names whose change the keyring missed: name -> "store" | "remove".
Json read_pending(const fs::path& path) {
    if (const auto content = read_file(path)) {
        Json parsed = Json::parse(*content, nullptr, /*allow_exceptions=*/false);
        if (parsed.is_object()) return parsed;
    }
    return Json::object();
}

// The keyring is asked for its unlock prompt at most once per process.
std::atomic<bool> unlock_prompt_asked{false};

}  // namespace

SecretStore::SecretStore() : SecretStore(system_credential_store()) {}

SecretStore::SecretStore(std::shared_ptr<CredentialStore> store) : store_(std::move(store)) {
    _ensure_dirs();
    secrets_path_ = app_paths().SECRETS_PATH;
    lock_path_ = fs::path(secrets_path_.string() + ".lock");
    pending_path_ = app_paths().APP_DIR / "keyring-pending.json";
}

void SecretStore::set_notice_handler(std::function<void(const std::string&)> handler) {
    std::lock_guard lock(mutex_);
    on_notice_ = std::move(handler);
}

void SecretStore::notice(const std::string& message) const {
    logging::warning("%s", message);
    if (on_notice_) on_notice_(message);
}

CredentialStore* SecretStore::usable_keyring() const {
    if (!store_) return nullptr;
    if (store_->locked()) {
        if (unlock_prompt_ && !unlock_prompt_asked.exchange(true)) {
            logging::info("keyring locked; asking the desktop to unlock it");
            store_->unlock();
        }
        if (store_->locked()) return nullptr;
    }
    std::call_once(replayed_, [this] {
        try {
            replay_pending();
        } catch (const std::exception& e) {
            // The record stays; the next process that finds the keyring tries again.
            logging::warning("could not bring the keyring up to date: %s", e.what());
        }
    });
    return store_.get();
}

void SecretStore::replay_pending() const {
    std::error_code ec;
    if (!fs::exists(pending_path_, ec)) return;
    std::lock_guard lock(mutex_);
    FileLock file_lock(lock_path_);
    const Json pending = read_pending(pending_path_);
    Json left = Json::object();
    Json map = file_map_locked();
    const bool file_was_broken = file_broken_;
    std::size_t moved = 0, removed = 0;
    for (const auto& [name, action] : pending.items()) {
        if (action == "remove") {
            store_->remove(SERVICE_NAME(), name);
            ++removed;
        } else if (action == "store") {
            const auto it = map.find(name);
            if (it == map.end() || !it->is_string()) continue;  // cleared from the file since
            if (store_->store(SERVICE_NAME(), name, trim_value(it->get_ref<const std::string&>()))) {
                map.erase(name);
                ++moved;
            } else {
                left[name] = action;
            }
        }
    }
    if (moved > 0 && !file_was_broken) write_file_locked(map);
    if (left.empty())
        fs::remove(pending_path_, ec);
    else
        write_file_atomically(pending_path_, format_json_file(left), 0600);
    logging::info("keyring reachable again: moved %s keys into it, applied %s removals", moved, removed);
}

const Json& SecretStore::file_map_locked() const {
    FileIdentity now;
    struct stat info {};
    if (::stat(secrets_path_.c_str(), &info) == 0) {
        now = {true,
               static_cast<unsigned long long>(info.st_dev),
               static_cast<unsigned long long>(info.st_ino),
               static_cast<long long>(info.st_size),
               static_cast<long long>(info.st_mtim.tv_sec),
               static_cast<long long>(info.st_mtim.tv_nsec)};
    }
    if (file_map_ && now == file_identity_) return *file_map_;

    // Missing: empty. Present but unreadable or not a JSON object: empty for
    // reading, and kept aside rather than overwritten by the next change.
    Json loaded = Json::object();
    bool broken = false;
    if (now.exists) {
        const auto content = read_file(secrets_path_);
        if (!content) {
            broken = true;
        } else if (!only_white_space(*content)) {
            Json parsed = Json::parse(*content, nullptr, /*allow_exceptions=*/false);
            if (parsed.is_object())
                loaded = std::move(parsed);
            else
                broken = true;
        }
    }
    if (broken && !(file_broken_ && now == file_identity_))
        logging::warning("secrets file %s cannot be read as a JSON object; its keys are not used",
                         secrets_path_.string());
    file_map_ = std::move(loaded);
    file_identity_ = now;
    file_broken_ = broken;
    return *file_map_;
}

void SecretStore::write_file_locked(const Json& map) const {
    // 0600 from the first byte, whatever the umask, and replaced whole. The
    // next read sees a new identity and re-reads our own file once.
    write_file_atomically(secrets_path_, format_json_file(map), 0600);
}

void SecretStore::keep_broken_file_aside_locked() const {
    fs::path aside = secrets_path_.string() + std::string(BROKEN_INFIX) + local_stamp();
    std::error_code ec;
    for (int n = 2; fs::exists(aside, ec); ++n)
        aside = secrets_path_.string() + std::string(BROKEN_INFIX) + local_stamp() + "-" + std::to_string(n);
    if (::rename(secrets_path_.c_str(), aside.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(),
                                "cannot move the unreadable " + secrets_path_.string() + " aside");
    ::chmod(aside.c_str(), 0600);
    file_map_ = Json::object();
    file_broken_ = false;
    notice("The secrets file " + secrets_path_.string() + " could not be read, so it was kept as " +
           aside.string() + " and a new one was started; fix that copy and load it with `jestrel secrets import`.");
}

void SecretStore::update_pending_locked(const std::string& name, Pending pending) const {
    if (pending == Pending::Keep) return;
    std::error_code ec;
    if (pending == Pending::Clear && !fs::exists(pending_path_, ec)) return;
    Json record = read_pending(pending_path_);
    const Json before = record;
    if (pending == Pending::Clear)
        record.erase(name);
    else
        record[name] = pending == Pending::Store ? "store" : "remove";
    if (record == before) return;
    if (record.empty())
        fs::remove(pending_path_, ec);
    else
        write_file_atomically(pending_path_, format_json_file(record), 0600);
}

void SecretStore::change_file(const std::string& name, const std::string& value, bool only_if_held,
                              Pending pending) {
    std::lock_guard lock(mutex_);
    FileLock file_lock(lock_path_);
    // Fresh from disk under the lock: another process may have changed it.
    const Json& current = file_map_locked();
    const bool write = !only_if_held || current.contains(name);
    if (write) {
        Json copy = file_broken_ ? Json::object() : current;
        if (file_broken_) keep_broken_file_aside_locked();
        if (value.empty())
            copy.erase(name);
        else
            copy[name] = value;
        write_file_locked(copy);
    }
    update_pending_locked(name, pending);
}

std::vector<fs::path> SecretStore::unreadable_files() const {
    std::vector<fs::path> found;
    {
        std::lock_guard lock(mutex_);
        file_map_locked();
        if (file_broken_) found.push_back(secrets_path_);
    }
    const std::string prefix = secrets_path_.filename().string() + std::string(BROKEN_INFIX);
    std::vector<fs::path> aside;
    std::error_code ec;
    for (fs::directory_iterator it(secrets_path_.parent_path(), ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(prefix)) aside.push_back(it->path());
    std::sort(aside.begin(), aside.end());
    found.insert(found.end(), aside.begin(), aside.end());
    return found;
}

std::pair<std::string, SecretStore::Origin> SecretStore::resolve(std::string_view name,
                                                                 bool look_into_locked_keyring) const {
    const auto answer = [](std::string value, Origin from) {
        const Origin origin = value.empty() ? Origin::NotSet : from;
        return std::pair{std::move(value), origin};
    };
    if (auto value = environment_value(name)) return answer(trim_value(*value), Origin::Environment);
    CredentialStore* keyring = usable_keyring();
    if (keyring) {
        if (auto value = keyring->lookup(SERVICE_NAME(), name); value && !value->empty())
            return answer(trim_value(*value), Origin::Keyring);
    }
    {
        std::lock_guard lock(mutex_);
        const Json& map = file_map_locked();
        const auto it = map.find(name);
        // Only text members are values; anything else in a hand-edited file is not.
        if (it != map.end() && it->is_string()) {
            auto found = answer(trim_value(it->get_ref<const std::string&>()), Origin::File);
            if (found.second != Origin::NotSet) return found;
        }
    }
    if (!keyring && look_into_locked_keyring && store_ && store_->has_locked_entry(SERVICE_NAME(), name))
        return {std::string(), Origin::KeyringLocked};
    return {std::string(), Origin::NotSet};
}

std::string SecretStore::get(std::string_view name) const { return resolve(name, false).first; }

bool SecretStore::has(std::string_view name) const { return !get(name).empty(); }

SecretStore::Origin SecretStore::origin(std::string_view name) const { return resolve(name, true).second; }

void SecretStore::set(std::string_view name, std::optional<std::string_view> value) {
    const std::string key(name);
    const std::string trimmed = value ? trim_value(*value) : std::string();
    if (CredentialStore* keyring = usable_keyring()) {
        if (!trimmed.empty()) {
            if (keyring->store(SERVICE_NAME(), key, trimmed)) {
                // It lives in the credential store now; a stale copy in the
                // file would come back if the keyring ever went away.
                change_file(key, std::string(), /*only_if_held=*/true, Pending::Clear);
                return;
            }
            // The store refused: the file keeps the value, and the keyring
            // takes it over once it accepts values again.
            change_file(key, trimmed, false, Pending::Store);
            return;
        }
        keyring->remove(SERVICE_NAME(), key);
        change_file(key, std::string(), false, Pending::Clear);
        return;
    }
    // No usable keyring: the file holds the change, and the record makes sure
    // the keyring's older entry does not win once it is back.
    change_file(key, trimmed, false, trimmed.empty() ? Pending::Remove : Pending::Store);
}

std::vector<std::string> SecretStore::import_file(const fs::path& path, bool overwrite) {
    std::vector<std::string> stored;
    std::string problem;
    const auto found = parse_key_file(path, &problem);
    if (!problem.empty()) logging::warning("key file %s imported nothing: %s", path.string(), problem);
    for (const auto& [name, value] : found) {
        // A key in a locked keyring is saved already, even if it cannot be read now.
        if (!overwrite && (has(name) || origin(name) == Origin::KeyringLocked)) continue;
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

std::string redact_values(std::string_view message, std::vector<std::string> values) {
    std::erase_if(values, [](const std::string& v) { return v.empty(); });
    // Longest first, so a secret that contains another is blanked whole.
    std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    values.erase(std::unique(values.begin(), values.end()), values.end());
    if (values.empty()) return std::string(message);
    std::string out;
    out.reserve(message.size());
    std::size_t at = 0;
    while (at < message.size()) {
        const auto match = std::find_if(values.begin(), values.end(), [&](const std::string& v) {
            return message.compare(at, v.size(), v) == 0;
        });
        if (match != values.end()) {
            out += "[redacted]";
            at += match->size();
        } else {
            out += message[at++];
        }
    }
    return out;
}

}  // namespace jestrel
