// The pipeline commands of `jestrel`: write, review, post, draw, voice, schedule.
#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <mutex>
#include <ostream>

#include <QGuiApplication>

#include "jestrel/cli/commands.h"
#include "jestrel/cli/hints.h"
#include "jestrel/cli/terminal.h"
#include "jestrel/comedy/joke_engine.h"
#include "jestrel/core/text.h"
#include "jestrel/pipeline/pipeline.h"
#include "jestrel/pipeline/preflight.h"
#include "jestrel/pipeline/rehearsal.h"
#include "jestrel/pipeline/scheduler.h"

namespace jestrel::cli {

namespace {

constexpr const char* NULL_MARKER = "None";

// The command line's output is for people and scripts; Qt's own chatter (a
// missing image plugin, a font fallback) is not.
void quiet_qt_messages(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtCriticalMsg || type == QtFatalMsg) std::cerr << message.toStdString() << "\n";
}

// Qt draws the cards, and its fonts live in a QGuiApplication. Only the
// commands that draw start one, on the offscreen platform (no display is ever
// needed, whatever the environment says); the others never load Qt's GUI side.
// A host program that already runs an application (the tests) keeps its own.
void start_drawing() {
    if (QCoreApplication::instance()) return;
    qInstallMessageHandler(quiet_qt_messages);
    static int argc = 3;
    static char name[] = "jestrel", platform[] = "-platform", offscreen[] = "offscreen";
    static char* argv[] = {name, platform, offscreen, nullptr};
    static QGuiApplication* app = new QGuiApplication(argc, argv);  // lives until the process ends
    (void)app;
}

// Approving, posting and the beats draw a picture unless pictures are off.
void start_drawing_unless_pictures_are_off(const JestrelPipeline& pipeline) {
    const Json mode = pipeline.settings()->get("image_mode", "card");
    if (!(mode.is_string() && mode.get<std::string>() == "off")) start_drawing();
}

// Python-style rendering of the stats maps: texts in single quotes, averages as
// the shortest decimal that reads back the same (with ".0" when whole).
std::string quoted(const std::string& text) {
    const bool use_double = text.find('\'') != std::string::npos && text.find('"') == std::string::npos;
    const char quote = use_double ? '"' : '\'';
    std::string out(1, quote);
    for (char c : text) {
        if (c == '\\' || c == quote) out += '\\';
        out += c;
    }
    return out + quote;
}

std::string real(double value) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, end);
    if (text.find_first_of(".eE") == std::string::npos && text.find("inf") == std::string::npos &&
        text.find("nan") == std::string::npos)
        text += ".0";
    return text;
}

std::string count_or_null(const std::optional<long long>& value) {
    return value ? std::to_string(*value) : NULL_MARKER;
}

std::string joined_map(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out = "{";
    for (std::size_t i = 0; i < pairs.size(); ++i)
        out += (i ? ", " : "") + quoted(pairs[i].first) + ": " + pairs[i].second;
    return out + "}";
}

// Builds the pipeline and prints its summary line, the first line of every command.
std::shared_ptr<JestrelPipeline> open_pipeline(CliContext& context, bool summary = true) {
    auto pipeline = std::make_shared<JestrelPipeline>();
    // What the secret store has to tell (a broken secrets file kept aside).
    pipeline->secrets()->set_notice_handler(
        [&err = context.io.err](const std::string& message) { err << message << std::endl; });
    if (summary) context.io.out << pipeline->enabled_summary() << "\n";
    return pipeline;
}

// With --json a command prints one JSON document for scripts in place of its
// lines (and of the summary line).
bool wants_json(const ParsedArgs& args) { return args.flag("--json"); }

Json rows_json(const std::vector<JokeRow>& rows) {
    Json list = Json::array();
    for (const JokeRow& row : rows) list.push_back(row.to_json());
    return list;
}

Json result_json(const PostResult& result) {
    return Json{{"platform", result.platform},
                {"success", result.success},
                {"dry_run", result.dry_run},
                {"remote_id", result.remote_id ? Json(*result.remote_id) : Json()},
                {"permalink", result.permalink ? Json(*result.permalink) : Json()},
                {"error", result.error ? Json(*result.error) : Json()}};
}

Json results_json(std::optional<long long> joke_id, const std::vector<PostResult>& results) {
    Json list = Json::array();
    for (const PostResult& result : results) list.push_back(result_json(result));
    return Json{{"joke_id", joke_id ? Json(*joke_id) : Json()}, {"results", std::move(list)}};
}

// Outside text on one line of output: a stored joke written before the cleaning
// got stricter (or put into the file by hand), or a note quoting a service's
// answer, may hold a line break that would pass for a line of our own.
std::string shown(std::string_view stored) { return text::escape_controls(stored); }

long long id_of(const ParsedArgs& args) { return args.integer("joke_id"); }

// A count or limit as the pipeline takes it; a number past the range of int means
// "as many as there are", not whatever its low bits happen to say.
int count_of(const ParsedArgs& args, const std::string& name) {
    return static_cast<int>(std::clamp<long long>(args.integer(name), std::numeric_limits<int>::min(),
                                                  std::numeric_limits<int>::max()));
}

// A note under a result (the picture fell back to a card, say) and, when the
// note names something the user can set, the command that does it.
void print_note(const std::string& note, CliContext& context) {
    context.io.out << "      note: " << shown(note) << "\n";
    if (std::optional<std::string> hint = hint_for(note)) context.io.err << *hint << "\n";
}

void print_results(const std::vector<PostResult>& results, CliContext& context) {
    std::optional<std::string> last_hint;
    for (const PostResult& result : results) {
        const std::string line = text::escape_controls(result.describe());
        if (result.success)
            context.io.out << line;
        else
            write_toned(context.io.out, context.colour, Tone::Failed, line);
        context.io.out << "\n";
        if (result.success || !result.error) continue;
        if (std::optional<std::string> hint = hint_for(*result.error); hint && hint != last_hint) {
            context.io.err << *hint << "\n";
            last_hint = std::move(hint);
        }
    }
}

bool any_succeeded(const std::vector<PostResult>& results) {
    return std::any_of(results.begin(), results.end(), [](const PostResult& r) { return r.success; });
}

// A beat that posted nothing because there was nothing to post (manual approval,
// no joke good enough) is a normal day for cron; a beat whose platforms were all
// tried and all failed is not.
bool beat_failed(const std::vector<PostResult>& results) {
    const bool tried = std::any_of(results.begin(), results.end(),
                                   [](const PostResult& r) { return r.platform != "pipeline"; });
    return tried && !any_succeeded(results);
}

void print_generated(const GeneratedJoke& entry, CliContext& context) {
    const std::string id = entry.joke_id ? std::to_string(*entry.joke_id) : "-";
    const std::string flag = entry.duplicate ? "DUPLICATE" : entry.score.approved() ? "APPROVED" : "REJECTED";
    const Tone tone = entry.duplicate ? Tone::Duplicate : entry.score.approved() ? Tone::Approved : Tone::Rejected;
    context.io.out << "#" << id << " [" << entry.score.total() << "/40 ";
    write_toned(context.io.out, context.colour, tone, flag);
    context.io.out << "] " << shown(entry.joke.text) << "\n";
    for (const std::string& note : entry.score.notes) context.io.out << "      note: " << note << "\n";
}

// The user's own joke, stored and judged like a written one.
int add(const ParsedArgs& args, CliContext& context) {
    auto pipeline = open_pipeline(context);
    print_generated(pipeline->add_joke(args.text("TEXT"), args.has("--style") ? std::optional(args.text("--style"))
                                                                               : std::nullopt),
                    context);
    return 0;
}

int generate(const ParsedArgs& args, CliContext& context) {
    const long long count = args.integer("--count");
    if (count < 1 || count > 10) throw UsageError("a batch holds 1 to 10 jokes");
    auto pipeline = open_pipeline(context);
    const auto batch = pipeline->generate_batch(args.text("--style"), static_cast<int>(count));
    for (const GeneratedJoke& entry : batch) print_generated(entry, context);
    const bool all_repeats = !batch.empty() && std::all_of(batch.begin(), batch.end(), [](const GeneratedJoke& e) {
        return e.duplicate && e.joke.source == "offline";
    });
    if (all_repeats)
        context.io.err << "hint: the offline writers' room has no unused jokes left for " << args.text("--style")
                       << "; a local writer (Ollama) or a cloud writer (jestrel secrets set OPENAI_API_KEY) writes "
                          "new ones\n";
    return 0;
}

// Jokes that may already be out on a network, below the queue: they need a
// person as much as a pending joke does.
void print_unknown_outcomes(const std::vector<UnknownOutcome>& unknown, CliContext& context) {
    if (unknown.empty()) return;
    context.io.out << "Outcome unknown (check the network, then `jestrel post ID --mark-posted` or `jestrel post ID "
                      "--again`):\n";
    for (const UnknownOutcome& entry : unknown)
        context.io.out << "#" << entry.joke_id << " " << entry.platform << ": " << shown(entry.reason) << "\n";
}

int queue(const ParsedArgs& args, CliContext& context) {
    if (args.has("--next") || args.has("--skip")) {
        if (args.has("--next") && args.has("--skip")) throw UsageError("a joke goes either --next or --skip");
        const bool next = args.has("--next");
        const long long id = args.integer(next ? "--next" : "--skip");
        auto pipeline = open_pipeline(context, !wants_json(args));
        pipeline->set_queue_hint(id, next ? QUEUE_NEXT : QUEUE_SKIP);
        if (wants_json(args)) {
            print_json(Json{{"joke_id", id}, {"queue_hint", next ? QUEUE_NEXT : QUEUE_SKIP}}, context);
            return 0;
        }
        context.io.out << "#" << id
                       << (next ? " goes next at the coming scheduled beats"
                                : " is passed over by the coming scheduled beats")
                       << " (approve it again to undo)\n";
        return 0;
    }
    auto pipeline = open_pipeline(context, !wants_json(args));
    if (wants_json(args)) {
        // The document stays the list of pending jokes that scripts read;
        // unknown outcomes are listed by the text form and by preflight.
        print_json(rows_json(pipeline->pending()), context);
        return 0;
    }
    for (const JokeRow& joke : pipeline->pending())
        context.io.out << "#" << joke.id << " [" << joke.score << "/40] " << shown(joke.joke_text) << "\n";
    print_unknown_outcomes(pipeline->unknown_outcomes(), context);
    return 0;
}

int approve(const ParsedArgs& args, CliContext& context) {
    auto pipeline = open_pipeline(context);
    start_drawing_unless_pictures_are_off(*pipeline);
    pipeline->approve(id_of(args));
    context.io.out << "approved #" << id_of(args) << "\n";
    return 0;
}

int reject(const ParsedArgs& args, CliContext& context) {
    auto pipeline = open_pipeline(context);
    pipeline->reject(id_of(args));
    context.io.out << "rejected #" << id_of(args) << "\n";
    return 0;
}

int post(const ParsedArgs& args, CliContext& context) {
    if (args.flag("--again") && args.flag("--mark-posted"))
        throw UsageError("--again and --mark-posted are two different answers; give one");
    auto pipeline = open_pipeline(context, !wants_json(args));
    if (args.flag("--mark-posted")) {
        const std::vector<std::string> platforms = pipeline->mark_outcome_posted(id_of(args));
        if (wants_json(args)) {
            print_json(Json{{"joke_id", id_of(args)}, {"marked_posted", platforms}}, context);
            return 0;
        }
        std::string names;
        for (const std::string& name : platforms) names += (names.empty() ? "" : ", ") + name;
        context.io.out << "marked #" << id_of(args) << " posted on " << names << "\n";
        return 0;
    }
    start_drawing_unless_pictures_are_off(*pipeline);
    std::optional<std::string> image_note;
    const std::vector<PostResult> results = args.flag("--again")
                                                ? pipeline->post_again(id_of(args))
                                                : pipeline->post_joke(id_of(args), std::nullopt, &image_note);
    if (wants_json(args)) {
        Json document = results_json(id_of(args), results);
        document["note"] = image_note ? Json(*image_note) : Json();
        print_json(document, context);
        return any_succeeded(results) ? 0 : 1;
    }
    print_results(results, context);
    if (image_note) print_note(*image_note, context);
    const bool unknown = std::any_of(results.begin(), results.end(), [](const PostResult& r) {
        return r.error && r.error->find("has an unknown outcome on") != std::string::npos;
    });
    if (unknown)
        context.io.err << "hint: if the post is there, `jestrel post " << id_of(args)
                       << " --mark-posted`; if it is not, `jestrel post " << id_of(args) << " --again`\n";
    return any_succeeded(results) ? 0 : 1;
}

int beat(const ParsedArgs& args, CliContext& context) {
    auto pipeline = open_pipeline(context, !wants_json(args));
    start_drawing_unless_pictures_are_off(*pipeline);
    const auto [joke_id, results] = pipeline->run_scheduled_post();
    if (wants_json(args)) {
        print_json(results_json(joke_id, results), context);
        return beat_failed(results) ? 1 : 0;
    }
    context.io.out << "joke: " << (joke_id ? std::to_string(*joke_id) : NULL_MARKER) << "\n";
    print_results(results, context);
    return beat_failed(results) ? 1 : 0;
}

int stats(const ParsedArgs& args, CliContext& context) {
    auto pipeline = open_pipeline(context, !wants_json(args));
    const DatabaseStats s = pipeline->stats();
    if (wants_json(args)) {
        print_json(s.to_json(), context);
        return 0;
    }
    const auto& t = s.totals;
    context.io.out << joined_map({{"total", std::to_string(t.total)},
                                  {"avg_score", t.total == 0 ? "0" : real(t.avg_score)},
                                  {"approved", count_or_null(t.approved)},
                                  {"posted", count_or_null(t.posted)},
                                  {"pending", count_or_null(t.pending)},
                                  {"rejected", count_or_null(t.rejected)}})
                   << "\n";
    for (const auto& row : s.by_style)
        context.io.out << joined_map({{"style", quoted(row.style)},
                                      {"count", std::to_string(row.count)},
                                      {"avg_score", real(row.avg_score)},
                                      {"posted", std::to_string(row.posted)}})
                       << "\n";
    return 0;
}

int card(const ParsedArgs& args, CliContext& context) {
    start_drawing();
    auto pipeline = open_pipeline(context);
    context.io.out << pipeline->render_card(id_of(args)).string() << "\n";
    return 0;
}

int image(const ParsedArgs& args, CliContext& context) {
    start_drawing();
    auto pipeline = open_pipeline(context);
    const GeneratedImage result = pipeline->generate_image(id_of(args), args.flag("--force"));
    context.io.out << result.source << ": " << result.path.string() << "\n";
    if (result.note) print_note(*result.note, context);
    return 0;
}

int punch_up(const ParsedArgs& args, CliContext& context) {
    auto pipeline = open_pipeline(context);
    const PunchUpResult result = pipeline->punch_up(id_of(args));
    context.io.out << shown(result.describe()) << "\n";
    if (!result.note.empty()) context.io.out << "      note: " << shown(result.note) << "\n";
    return 0;
}

int voice(const ParsedArgs& args, CliContext& context) {
    auto pipeline = open_pipeline(context);
    context.io.out << pipeline->voice_joke(id_of(args)).string() << "\n";
    return 0;
}

int kit(const ParsedArgs& args, CliContext& context) {
    start_drawing();
    auto pipeline = open_pipeline(context);
    const ManualPostKit kit = pipeline->manual_post_kit(id_of(args));
    context.io.out << kit.caption << "\n\n" << kit.card_path << "\n";
    if (kit.note) print_note(*kit.note, context);
    if (args.flag("--mark-posted")) {
        pipeline->mark_posted_by_hand(kit.joke_id);
        context.io.out << "marked #" << kit.joke_id << " posted by hand\n";
    }
    return 0;
}

int history(const ParsedArgs& args, CliContext& context) {
    auto pipeline = open_pipeline(context, !wants_json(args));
    if (wants_json(args)) {
        print_json(rows_json(pipeline->history(count_of(args, "--limit"))), context);
        return 0;
    }
    for (const JokeRow& joke : pipeline->history(count_of(args, "--limit")))
        context.io.out << "#" << joke.id << " [" << joke.score << "/40 " << joke.status << "] " << joke.style << " "
                       << joke.source << " " << shown(joke.joke_text) << "\n";
    return 0;
}

// A beat cut off mid-post would leave a published post unrecorded, so a stop
// waits for the beat in progress. A second signal quits without waiting for
// the networks still to answer, but not in the middle of writing down one
// that did: every answer that came back stays recorded, and the networks the
// beat never heard from become unknown outcomes once this process is gone.
// An engagement reading in progress is waited for too (it ends within its
// requests' time-outs): cut short, it would be read again an hour later, but
// a process that ends under a thread still writing may crash on its way out.
// Returns false when a second signal asked to quit at once.
bool finish_running_jobs(const JobScheduler& jobs, const char* what, const sigset_t& stop_signals,
                         CliContext& context) {
    if (jobs.running_jobs() == 0) return true;
    context.io.out << "Waiting for the " << what << " in progress to finish (press Ctrl-C again to quit at once)"
                   << std::endl;
    const timespec poll{0, 0};
    while (!jobs.wait_for_running_jobs(std::chrono::milliseconds(200))) {
        if (sigtimedwait(&stop_signals, nullptr, &poll) > 0) {
            // Held until the process ends: no answer starts being written after this.
            JestrelPipeline::recording_lock().lock();
            context.io.out << "Quitting; " << (std::string_view(what) == "beat"
                                                   ? "answers still outstanding are left as outcome unknown"
                                                   : "the posts not read yet are read next time")
                           << std::endl;
            return false;
        }
    }
    return true;
}

// Runs the scheduler until SIGINT, SIGTERM or SIGHUP (the terminal or the SSH
// session went away). The signals are blocked in every thread and collected
// here with sigwait, so no handler runs inside a beat.
int schedule(const ParsedArgs& args, CliContext& context) {
    if (args.flag("--rehearse")) return rehearse(args, context);
    if (args.flag("--json") || args.has("--days"))
        throw UsageError("--days and --json go with --rehearse");
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);

    auto pipeline = open_pipeline(context);
    start_drawing_unless_pictures_are_off(*pipeline);
    auto output = std::make_shared<std::mutex>();
    std::ostream& out = context.io.out;
    // Problems that would make the beats post nothing are told before the first
    // beat, not found in the log hours later.
    renew_due_tokens(*pipeline);
    for (const std::string& line : preflight_warnings(*pipeline)) out << line << "\n";
    JestrelScheduler scheduler(pipeline, [output, &out](const std::string& line) {
        std::lock_guard lock(*output);
        out << line << std::endl;
    });
    scheduler.set_hourly_readings(true);
    scheduler.start();
    int received = 0;
    sigwait(&stop_signals, &received);
    scheduler.stop();
    if (finish_running_jobs(scheduler.scheduler(), "beat", stop_signals, context))
        finish_running_jobs(scheduler.readings_scheduler(), "engagement reading", stop_signals, context);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return 0;
}

// The checks the scheduler's start runs, on their own: exit status 1 when
// anything was found, so a script or a cron job can refuse to go on.
int preflight(const ParsedArgs&, CliContext& context) {
    auto pipeline = open_pipeline(context);
    renew_due_tokens(*pipeline);
    const std::vector<std::string> warnings = preflight_warnings(*pipeline);
    for (const std::string& line : warnings) context.io.out << line << "\n";
    if (warnings.empty()) context.io.out << "Pre-flight checks passed: nothing to warn about\n";
    return warnings.empty() ? 0 : 1;
}

Positional joke_id() { return {"joke_id", "joke id", ValueType::Integer}; }

}  // namespace

std::vector<Command> pipeline_commands() {
    Option style{"--style", "STYLE", "joke style", ValueType::Text, style_keys_sorted(), std::string(DEFAULT_STYLE)};
    Option count{"--count", "N", "how many jokes", ValueType::Integer, {}, "3"};
    return {
        Command{"generate", "write and score jokes", {}, {style, count}, {}, generate},
        Command{"add",
                "score and store a joke of your own",
                {{"TEXT", "the joke"}},
                {{"--style", "STYLE", "joke style (default: one_liner)", ValueType::Text, style_keys_sorted()}},
                {},
                add},
        Command{"queue",
                "list jokes awaiting approval",
                {},
                {json_option(),
                 {"--next", "ID", "post this approved joke at the next scheduled beat", ValueType::Integer},
                 {"--skip", "ID", "pass this approved joke over at the coming scheduled beats", ValueType::Integer}},
                {},
                queue},
        Command{"approve", "approve a joke", {joke_id()}, {}, {}, approve},
        Command{"reject", "reject a joke", {joke_id()}, {}, {}, reject},
        Command{"post",
                "post a joke to every enabled platform",
                {joke_id()},
                {{"--again", "", "post again where the outcome is unknown"},
                 {"--mark-posted", "", "record the joke as posted where the outcome is unknown"},
                 json_option()},
                {},
                post},
        Command{"beat", "run one scheduled beat", {}, {json_option()}, {}, beat},
        Command{"stats", "show analytics", {}, {json_option()}, {}, stats},
        Command{"card", "render a branded joke card", {joke_id()}, {}, {}, card},
        Command{"image",
                "draw the joke with Nano Banana 2",
                {joke_id()},
                {{"--force", "", "redraw even if an image exists"}},
                {},
                image},
        Command{"punch-up", "rewrite a stored joke tighter and store the rewrite", {joke_id()}, {}, {}, punch_up},
        Command{"voice", "speak a joke to an audio file", {joke_id()}, {}, {}, voice},
        Command{"kit",
                "print the caption and card for posting by hand",
                {joke_id()},
                {{"--mark-posted", "", "then record the joke as posted by hand"}},
                {},
                kit},
        Command{"history",
                "list stored jokes, newest first",
                {},
                {{"--limit", "N", "how many jokes", ValueType::Integer, {}, "300"}, json_option()},
                {},
                history},
        Command{"schedule",
                "post on the daily schedule until interrupted",
                {},
                {{"--rehearse", "", "show what the coming beats would post, where and what would fail; change nothing"},
                 {"--days", "N", "days the rehearsal covers, 1 to 14 (default: 2)", ValueType::Integer},
                 json_option()},
                {},
                schedule},
        Command{"preflight", "check the stored settings and keys before scheduled posting", {}, {}, {}, preflight},
    };
}

}  // namespace jestrel::cli
