#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <istream>
#include <memory>
#include <ostream>

#include <termios.h>
#include <unistd.h>

#include "jestrel/cli/commands.h"
#include "jestrel/core/config.h"
#include "jestrel/core/errors.h"
#include "jestrel/core/fileio.h"
#include "jestrel/core/secrets.h"
#include "jestrel/core/text.h"

namespace jestrel::cli {

namespace {

const std::string& known_name(const std::string& name) {
    if (std::find(ALL_SECRET_NAMES.begin(), ALL_SECRET_NAMES.end(), name) == ALL_SECRET_NAMES.end())
        throw JestrelError("unknown secret name '" + name + "' (`jestrel secrets list` shows the names)");
    return name;
}

const char* origin_text(SecretStore::Origin origin) {
    switch (origin) {
    case SecretStore::Origin::Environment: return "environment";
    case SecretStore::Origin::Keyring: return "keyring";
    case SecretStore::Origin::File: return "file";
    case SecretStore::Origin::KeyringLocked: return "keyring (locked)";
    case SecretStore::Origin::NotSet: return "not set";
    }
    return "not set";
}

// Turns terminal echo off for its lifetime, so a typed key never shows on screen.
class HiddenInput {
public:
    explicit HiddenInput(bool active) : active_(active && ::tcgetattr(STDIN_FILENO, &saved_) == 0) {
        if (!active_) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    ~HiddenInput() {
        if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    }
    HiddenInput(const HiddenInput&) = delete;
    HiddenInput& operator=(const HiddenInput&) = delete;

private:
    termios saved_{};
    bool active_;
};

void note_environment_override(const std::string& name, CliContext& context) {
    if (const char* value = std::getenv(name.c_str()); value && *value)
        context.io.err << "note: " << name << " is set in the environment, which still overrides what is stored\n";
}

// A store whose notices (a broken secrets file kept aside) reach standard error.
std::unique_ptr<SecretStore> open_store(CliContext& context) {
    auto store = std::make_unique<SecretStore>();
    store->set_notice_handler([&err = context.io.err](const std::string& message) { err << message << "\n"; });
    return store;
}

int list_secrets(const ParsedArgs&, CliContext& context) {
    const auto opened = open_store(context);
    const SecretStore& store = *opened;
    for (const std::filesystem::path& file : store.unreadable_files())
        context.io.err << "warning: " << file.string()
                       << " holds secrets that cannot be read; fix it and load it with `jestrel secrets import "
                       << file.string() << "`, then delete it\n";
    std::size_t width = 0;
    for (const std::string& name : ALL_SECRET_NAMES) width = std::max(width, name.size());
    for (const std::string& name : ALL_SECRET_NAMES)
        context.io.out << name << std::string(width + 2 - name.size(), ' ') << origin_text(store.origin(name))
                       << "\n";
    return 0;
}

int set_secret(const ParsedArgs& args, CliContext& context) {
    const std::string& name = known_name(args.text("NAME"));
    std::string line;
    {
        if (context.io.in_is_terminal) context.io.err << "Value for " << name << ": " << std::flush;
        HiddenInput hidden(context.io.in_is_terminal);
        std::getline(context.io.in, line);
        if (context.io.in_is_terminal) context.io.err << "\n";
    }
    const std::string value = text::trim(text::drop_invalid_utf8(line));
    if (value.empty())
        throw JestrelError("no value given for " + name + " (use `jestrel secrets unset " + name +
                           "` to remove it)");
    const auto store = open_store(context);
    store->set(name, value);
    const SecretStore::Origin origin = store->origin(name);
    if (origin == SecretStore::Origin::Environment)
        context.io.out << "Stored " << name << ".\n";
    else
        context.io.out << "Stored " << name << " (" << origin_text(origin) << ").\n";
    note_environment_override(name, context);
    return 0;
}

int unset_secret(const ParsedArgs& args, CliContext& context) {
    const std::string& name = known_name(args.text("NAME"));
    open_store(context)->set(name, std::nullopt);
    context.io.out << "Removed " << name << ".\n";
    note_environment_override(name, context);
    return 0;
}

void print_names(const std::vector<std::string>& names, CliContext& context) {
    for (const std::string& name : names) context.io.out << name << "\n";
}

int import_secrets(const ParsedArgs& args, CliContext& context) {
    const std::filesystem::path file = args.text("FILE");
    if (!read_file(file)) throw JestrelError("cannot read " + file.string() + " as a key file");
    const std::vector<std::string> names = open_store(context)->import_file(file, /*overwrite=*/true);
    if (names.empty()) {
        std::string problem;
        parse_key_file(file, &problem);
        if (!problem.empty())
            context.io.err << "nothing imported from " << file.string() << ": " << problem << "\n";
        else
            context.io.err << "no recognised key names in " << file.string() << "\n";
    }
    std::size_t ignored = 0;
    parse_key_file(file, nullptr, &ignored);
    if (ignored > 0)
        context.io.err << "ignored " << ignored << (ignored == 1 ? " name" : " names")
                       << " that Jestrel AI does not use ('jestrel secrets list' shows the ones it does)\n";
    print_names(names, context);
    return 0;
}

int scan_secrets(const ParsedArgs&, CliContext& context) {
    const std::vector<std::string> names = open_store(context)->autoload();
    if (names.empty()) {
        // Say where the scan looked, so the next step is a file in one of them.
        const std::filesystem::path app = app_paths().APP_DIR;
        const char* home = std::getenv("HOME");
        const std::filesystem::path user = home ? home : "~";
        context.io.err << "no new keys found; looked at " << (app / "keys.env").string() << ", "
                       << (app / ".env").string() << ", ./.env, and the .env, .txt and .json files named for keys in "
                       << (user / "Documents").string() << ", " << (user / "OneDrive" / "Documents").string() << ", "
                       << (user / "Desktop").string() << " and " << user.string() << "\n";
    }
    print_names(names, context);
    return 0;
}

}  // namespace

Command secrets_command() {
    const Positional name{"NAME", "secret name, such as OPENAI_API_KEY"};
    Command list{"list", "show where each secret comes from (never its value)", {}, {}, {}, list_secrets};
    Command set{"set", "store a secret read from one line of standard input", {name}, {}, {}, set_secret};
    Command unset{"unset", "remove a stored secret", {name}, {}, {}, unset_secret};
    Command import{"import", "store every key found in a key file, overwriting", {{"FILE", "key file"}}, {}, {},
                   import_secrets};
    Command scan{"scan", "pick up key files in the usual places without overwriting", {}, {}, {}, scan_secrets};
    return Command{"secrets", "list, store and import keys and tokens", {}, {}, {list, set, unset, import, scan},
                   nullptr};
}

}  // namespace jestrel::cli
