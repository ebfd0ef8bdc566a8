#include "jestrel/cli/cli.h"

#include <exception>
#include <iostream>
#include <sstream>

#include "jestrel/core/branding.h"
#include "jestrel/core/buildinfo.h"
#include "jestrel/core/config.h"
#include "jestrel/core/text.h"
#include "jestrel/cli/commands.h"
#include "jestrel/cli/hints.h"
#include "jestrel/cli/terminal.h"

namespace jestrel {

namespace {

cli::Command program() {
    cli::Command root;
    root.name = "jestrel";
    root.help = std::string(brand::WINDOW_TITLE);
    root.options.push_back({"--version", "", "print the version and the build, then exit"});
    root.options.push_back({"--color", "WHEN", "colour the output: always, never or auto (a terminal without NO_COLOR)"});
    for (cli::Command& command : cli::pipeline_commands()) root.subcommands.push_back(std::move(command));
    for (cli::Command& command : cli::account_commands()) root.subcommands.push_back(std::move(command));
    for (cli::Command& command : cli::engagement_commands()) root.subcommands.push_back(std::move(command));
    root.subcommands.push_back(cli::config_command());
    root.subcommands.push_back(cli::secrets_command());
    root.subcommands.push_back(cli::score_command());
    return root;
}

// "--color WHEN" or "--color=WHEN" may stand anywhere before "--", as with git
// and ls; it is taken out before the command's own arguments are read.
std::optional<std::string> take_colour_option(std::vector<std::string>& args) {
    std::optional<std::string> when;
    for (std::size_t i = 0; i < args.size() && args[i] != "--";) {
        if (args[i].starts_with("--color=")) {
            when = args[i].substr(8);
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
        } else if (args[i] == "--color") {
            when = i + 1 < args.size() ? args[i + 1] : std::string();
            args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                       args.begin() + static_cast<std::ptrdiff_t>(std::min(i + 2, args.size())));
        } else {
            ++i;
        }
    }
    return when;
}

}  // namespace

int run_cli(const std::vector<std::string>& arguments, CliStreams raw) {
    // Outside text reaches both streams (jokes, captions, service errors): it is
    // shown, never obeyed, by the terminal.
    cli::ControlEscapingBuf out_buffer(raw.out.rdbuf());
    cli::ControlEscapingBuf err_buffer(raw.err.rdbuf());
    std::ostream out(&out_buffer);
    std::ostream err(&err_buffer);
    CliStreams io{raw.in, out, err, raw.in_is_terminal, raw.out_is_terminal};
    const cli::Command root = program();
    std::vector<std::string> args = arguments;
    const std::optional<std::string> when = take_colour_option(args);
    if (when && *when != "always" && *when != "never" && *when != "auto") {
        io.err << cli::usage_for(root, {}) << root.name << ": error: argument --color: invalid choice: '" << *when
               << "' (choose from always, never, auto)\n";
        return 2;
    }
    // --version stands alone, like --help: it needs no command.
    if (!args.empty() && args.front() == "--version") {
        io.out << buildinfo::version_line() << "\n";
        return 0;
    }
    const cli::ParseResult parsed = cli::parse(root, args);
    switch (parsed.kind) {
    case cli::ParseResult::Kind::Help:
        io.out << parsed.output;
        return 0;
    case cli::ParseResult::Kind::Error:
        io.err << parsed.output;
        return 2;
    case cli::ParseResult::Kind::Run:
        break;
    }
    cli::CliContext context{io, cli::colour_wanted(when.value_or("auto"), raw.out_is_terminal)};
    // An unreadable settings file is told on every command that reads the
    // settings, until it is fixed or a save keeps it aside.
    Settings::set_notice_handler([&err = io.err](const std::string& message) { err << message << std::endl; });
    struct ForgetHandler {
        ~ForgetHandler() { Settings::set_notice_handler({}); }
    } forget_handler;
    try {
        return parsed.command->handler(parsed.args, context);
    } catch (const cli::UsageError& e) {
        io.err << cli::usage_for(root, parsed.args.path) << root.name << ": error: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        // A failure may quote a service's answer: one line, shown and never obeyed.
        io.err << text::escape_controls(e.what()) << "\n";
        if (std::optional<std::string> hint = cli::hint_for(e.what())) io.err << *hint << "\n";
        return 1;
    }
}

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    std::istringstream no_input;
    return run_cli(args, CliStreams{no_input, out, err, false});
}

}  // namespace jestrel
