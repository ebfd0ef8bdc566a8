#include "jestrel/cli/cli.h"

#include <exception>
#include <iostream>
#include <sstream>

#include "jestrel/core/branding.h"
#include "jestrel/core/buildinfo.h"
#include "jestrel/core/text.h"
#include "jestrel/cli/commands.h"
#include "jestrel/cli/terminal.h"

namespace jestrel {

namespace {

cli::Command program() {
    cli::Command root;
    root.name = "jestrel";
    root.help = std::string(brand::WINDOW_TITLE);
    root.options.push_back({"--version", "", "print the version and the build, then exit"});
    for (cli::Command& command : cli::pipeline_commands()) root.subcommands.push_back(std::move(command));
    for (cli::Command& command : cli::account_commands()) root.subcommands.push_back(std::move(command));
    root.subcommands.push_back(cli::config_command());
    root.subcommands.push_back(cli::secrets_command());
    root.subcommands.push_back(cli::score_command());
    return root;
}

}  // namespace

int run_cli(const std::vector<std::string>& args, CliStreams raw) {
    // Outside text reaches both streams (jokes, captions, service errors): it is
    // shown, never obeyed, by the terminal.
    cli::ControlEscapingBuf out_buffer(raw.out.rdbuf());
    cli::ControlEscapingBuf err_buffer(raw.err.rdbuf());
    std::ostream out(&out_buffer);
    std::ostream err(&err_buffer);
    CliStreams io{raw.in, out, err, raw.in_is_terminal};
    const cli::Command root = program();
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
    cli::CliContext context{io};
    try {
        return parsed.command->handler(parsed.args, context);
    } catch (const cli::UsageError& e) {
        io.err << cli::usage_for(root, parsed.args.path) << root.name << ": error: " << e.what() << "\n";
        return 2;
    } catch (const std::exception& e) {
        // A failure may quote a service's answer: one line, shown and never obeyed.
        io.err << text::escape_controls(e.what()) << "\n";
        return 1;
    }
}

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    std::istringstream no_input;
    return run_cli(args, CliStreams{no_input, out, err, false});
}

}  // namespace jestrel
