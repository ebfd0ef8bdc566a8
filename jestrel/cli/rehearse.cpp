// `jestrel schedule --rehearse`: what the coming scheduled beats would post,
// where, and what would fail, without touching anything.
#include <chrono>
#include <filesystem>

#include "jestrel/cli/commands.h"
#include "jestrel/cli/terminal.h"
#include "jestrel/core/fileio.h"
#include "jestrel/core/text.h"
#include "jestrel/media/imagery.h"
#include "jestrel/pipeline/rehearsal.h"
#include "jestrel/social/base.h"

namespace jestrel::cli {

namespace {

// The stored settings as they are, without the folders that loading them for
// work would create.
std::shared_ptr<SharedSettings> stored_settings() {
    const std::optional<std::string> content = read_file(app_paths().SETTINGS_PATH);
    return std::make_shared<SharedSettings>(
        std::make_shared<Settings>(content ? Settings(merge_settings_text(*content)) : Settings()));
}

// The database opened read-only; none when there is no file yet.
std::optional<JestrelDatabase> stored_jokes() {
    std::error_code ec;
    if (!std::filesystem::exists(app_paths().DB_PATH, ec)) return std::nullopt;
    return JestrelDatabase::open_read_only();
}

int days_wanted(const ParsedArgs& args) {
    if (!args.has("--days")) return REHEARSAL_DEFAULT_DAYS;
    const std::string& text = args.text("--days");
    const long long days = args.integer("--days");
    if (text.size() > 3 || days < 1 || days > REHEARSAL_MOST_DAYS)
        throw UsageError("argument --days: a rehearsal covers 1 to " + std::to_string(REHEARSAL_MOST_DAYS) +
                         " days, not " + text);
    return static_cast<int>(days);
}

void print_indented(std::ostream& out, const std::string& text, const std::string& indent) {
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find('\n', start);
        out << indent << text.substr(start, end == std::string::npos ? std::string::npos : end - start) << "\n";
        if (end == std::string::npos) return;
        start = end + 1;
    }
}

void print_slot(const SlotRehearsal& slot, CliContext& context) {
    std::ostream& out = context.io.out;
    out << "\n" << slot.local_time << " - " << slot.outcome << "\n";
    if (!slot.joke) return;
    const JokeRow& joke = *slot.joke;
    out << "  joke #" << joke.id << " [" << joke.score << "/40 " << joke.style << "] "
        << text::escape_controls(joke.joke_text) << "\n";
    out << "  picture: " << slot.picture.value_or("none") << "\n";
    for (const NetworkRehearsal& network : slot.networks) {
        out << "  " << network.label << ": ";
        if (network.problem)
            write_toned(out, context.colour, Tone::Failed, "would fail - " + *network.problem);
        else
            out << "would post";
        out << "\n";
        if (network.note) out << "    note: " << *network.note << "\n";
        out << "    caption:\n";
        print_indented(out, network.caption, "      ");
    }
}

}  // namespace

int rehearse(const ParsedArgs& args, CliContext& context) {
    const int days = days_wanted(args);
    auto settings = stored_settings();
    auto secrets = std::make_shared<SecretStore>();
    secrets->set_notice_handler([&err = context.io.err](const std::string& message) { err << message << std::endl; });
    const auto http = refusing_transport();
    const SocialManager social(settings, secrets, http);
    const JestrelArtist artist(settings, secrets, http);
    const std::optional<JestrelDatabase> db = stored_jokes();
    const RehearsalSources sources{settings, secrets, &social, &artist, db ? &*db : nullptr, http};
    const Rehearsal rehearsal = rehearse_schedule(sources, std::chrono::system_clock::now(), days);

    if (args.flag("--json")) {
        print_json(rehearsal.to_json(), context);
        return 0;
    }
    std::string names;
    for (const std::string& key : rehearsal.platforms) names += (names.empty() ? "" : ", ") + key;
    context.io.out << (rehearsal.dry_run ? "DRY RUN" : "LIVE") << " | platforms: " << (names.empty() ? "none" : names)
                   << " | rehearsal of the next " << days << (days == 1 ? " day" : " days") << " (nothing is changed)\n";
    for (const std::string& warning : rehearsal.warnings) context.io.out << warning << "\n";
    if (rehearsal.slots.empty()) context.io.out << "\nNo post time falls in that span.\n";
    for (const SlotRehearsal& slot : rehearsal.slots) print_slot(slot, context);
    return 0;
}

}  // namespace jestrel::cli
