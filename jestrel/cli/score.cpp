#include <istream>
#include <ostream>

#include "jestrel/cli/commands.h"
#include "jestrel/core/config.h"
#include "jestrel/core/database.h"
#include "jestrel/comedy/jestrel_reactor.h"

namespace jestrel::cli {

namespace {

constexpr int HISTORY_SIZE = 150;
constexpr int DEFAULT_THRESHOLD = 30;

// The approval threshold as the pipeline reads it: the setting as an integer.
int threshold_from_settings() {
    return setting_as_int(Settings::load().get("min_jestrel_score", DEFAULT_THRESHOLD), DEFAULT_THRESHOLD);
}

void print_score(const JestrelScore& score, std::ostream& out) {
    out << score.summary() << "\n";
    for (const std::string& note : score.notes) out << "      note: " << note << "\n";
}

int score_text(const ParsedArgs& args, CliContext& context) {
    const int threshold = args.has("--threshold") ? static_cast<int>(args.integer("--threshold"))
                                                  : threshold_from_settings();
    std::vector<std::string> history;
    if (!args.flag("--no-history")) history = JestrelDatabase().recent_joke_texts(HISTORY_SIZE);
    const JestrelScore score = JestrelReactor(threshold).score(args.text("TEXT"), history);
    if (args.flag("--json"))
        print_json(score.to_dict(), context);
    else
        print_score(score, context.io.out);
    return 0;
}

// One JSON line in, one JSON line out: the score's map, or {"error": ...}.
Json score_json_line(const std::string& line) {
    const Json request = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!request.is_object()) return Json{{"error", "each line must be a JSON object"}};
    const auto text = request.find("text");
    if (text == request.end() || !text->is_string()) return Json{{"error", "\"text\" must be a text"}};

    std::vector<std::string> history;
    if (const auto it = request.find("history"); it != request.end() && !it->is_null()) {
        if (!it->is_array()) return Json{{"error", "\"history\" must be a list of texts"}};
        for (const Json& entry : *it) {
            if (!entry.is_string()) return Json{{"error", "\"history\" must be a list of texts"}};
            history.push_back(entry.get<std::string>());
        }
    }
    int threshold = DEFAULT_THRESHOLD;
    if (const auto it = request.find("threshold"); it != request.end() && !it->is_null()) {
        if (!it->is_number_integer() || it->get<long long>() < INT32_MIN || it->get<long long>() > INT32_MAX)
            return Json{{"error", "\"threshold\" must be an integer"}};
        threshold = it->get<int>();
    }
    return JestrelReactor(threshold).score(text->get_ref<const std::string&>(), history).to_dict();
}

int score_jsonl(CliContext& context) {
    std::string line;
    while (std::getline(context.io.in, line))
        context.io.out << score_json_line(line).dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
    context.io.out.flush();
    return 0;
}

int score_command_handler(const ParsedArgs& args, CliContext& context) {
    if (args.flag("--jsonl")) {
        if (args.has("TEXT")) throw UsageError("TEXT and --jsonl do not go together");
        if (args.flag("--json")) throw UsageError("--json is for a single TEXT; --jsonl already answers in JSON");
        if (args.has("--threshold") || args.flag("--no-history"))
            throw UsageError("--jsonl reads the threshold and history from each line");
        return score_jsonl(context);
    }
    if (!args.has("TEXT")) throw UsageError("the following arguments are required: TEXT");
    return score_text(args, context);
}

}  // namespace

Command score_command() {
    Command command;
    command.name = "score";
    command.help = "score a joke with the Jestrel Reactor";
    command.positionals = {{"TEXT", "the joke to score", ValueType::Text, /*required=*/false}};
    command.options = {
        {"--threshold", "N", "approval threshold (default: the min_jestrel_score setting)", ValueType::Integer},
        {"--no-history", "", "score against no earlier jokes"},
        {"--jsonl", "", "read {\"text\", \"history\", \"threshold\"} lines from standard input, write one score "
                        "line per input line"},
        json_option(),
    };
    command.handler = score_command_handler;
    return command;
}

}  // namespace jestrel::cli
