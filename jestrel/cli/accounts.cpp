// The account commands of `jestrel`: sign in through the browser, sign out, and
// the state of every platform, for machines without the window.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <memory>
#include <ostream>

#include "jestrel/cli/commands.h"
#include "jestrel/cli/hints.h"
#include "jestrel/core/config.h"
#include "jestrel/core/logging.h"
#include "jestrel/signin/oauth.h"
#include "jestrel/core/secrets.h"
#include "jestrel/signin/account_status.h"
#include "jestrel/social/connectors.h"
#include "jestrel/signin/oauth_flows.h"
#include "jestrel/social/threads_token.h"
#include "jestrel/core/text.h"

namespace jestrel::cli {

namespace {

const std::string& known_platform(const ParsedArgs& args) {
    const std::string& platform = args.text("PLATFORM");
    if (std::find(CONNECTOR_PLATFORMS.begin(), CONNECTOR_PLATFORMS.end(), platform) == CONNECTOR_PLATFORMS.end()) {
        std::string known;
        for (const std::string& key : CONNECTOR_PLATFORMS) known += (known.empty() ? "" : ", ") + key;
        throw UsageError("unknown platform '" + platform + "' (choose from " + known + ")");
    }
    return platform;
}

// A flow over the saved settings and the user's secret store, as the Connectors
// tab builds one for every action.
std::unique_ptr<ConnectFlow> flow_for(const std::string& platform) {
    auto settings = std::make_shared<SharedSettings>(std::make_shared<Settings>(Settings::load()));
    return build_flow(platform, std::move(settings), std::make_shared<SecretStore>());
}

void print_pages(const ConnectResult& result, const std::string& platform, CliContext& context) {
    if (!result.choices || result.choices->size() < 2) return;
    context.io.out << "Pages this account manages:\n";
    for (const ConnectResult::Choice& page : *result.choices)
        context.io.out << "  " << page.id << "  " << page.name << "\n";
    context.io.out << "Post to another one with: jestrel connect " << platform << " --page ID\n";
}

// Hands every line typed or pasted while a sign-in waits to that sign-in: the
// address the browser ended on completes it when the browser could not reach
// the listener. Stops (and is joined) when destroyed.
class PasteReader {
public:
    PasteReader(CliContext& context, std::shared_ptr<PastedCallback> pasted)
        : context_(context), pasted_(std::move(pasted)) {
        thread_ = std::thread([this] { &context_.io.in == &std::cin ? read_terminal() : read_stream(); });
    }
    ~PasteReader() {
        stop_ = true;
        thread_.join();
    }
    PasteReader(const PasteReader&) = delete;
    PasteReader& operator=(const PasteReader&) = delete;

private:
    // Standard input is polled, so that the reader can stop while nothing comes.
    void read_terminal() {
        std::string pending;
        while (!stop_) {
            pollfd input{STDIN_FILENO, POLLIN, 0};
            if (::poll(&input, 1, 200) <= 0) continue;
            char buffer[4096];
            const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (count <= 0) return;  // end of input: nothing more will be pasted
            pending.append(buffer, static_cast<std::size_t>(count));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                hand_over(pending.substr(0, end));
                pending.erase(0, end + 1);
            }
        }
    }

    void read_stream() {
        for (std::string line; !stop_ && std::getline(context_.io.in, line);) hand_over(line);
    }

    void hand_over(const std::string& line) {
        if (text::trim(line).empty()) return;
        // A line may come before the listener is up: it is tried again until then.
        while (!stop_) {
            const std::optional<std::string> refused = pasted_->deliver(line);
            if (refused && *refused == PastedCallback::NOT_WAITING) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            if (refused) {
                const std::lock_guard lock(output_);
                context_.io.err << *refused << "\n";
                context_.io.err.flush();
            }
            return;
        }
    }

    CliContext& context_;
    std::shared_ptr<PastedCallback> pasted_;
    std::atomic<bool> stop_{false};
    std::mutex output_;
    std::thread thread_;
};

// Renews the stored Threads token in place, without a browser.
int renew_threads(CliContext& context) {
    const auto secrets = std::make_shared<SecretStore>();
    ThreadsTokenRenewal renewal(*secrets, net::http_client());
    const ThreadsTokenRenewal::Outcome outcome = renewal.renew();
    if (!outcome.renewed) {
        context.io.err << outcome.message << "\n";
        return 1;
    }
    context.io.out << "Threads token renewed - " << TokenStore(*secrets, "threads").describe_expiry() << "\n";
    return 0;
}

int connect(const ParsedArgs& args, CliContext& context) {
    const std::string& platform = known_platform(args);
    const bool switch_page = args.has("--page");
    if (switch_page && platform != "facebook" && platform != "instagram")
        throw UsageError("--page is for facebook and instagram");
    const bool refresh = args.flag("--refresh");
    if (refresh && platform != "threads") throw UsageError("--refresh is for threads");
    if (refresh && switch_page) throw UsageError("--refresh and --page do not go together");
    logging::configure_logging();
    if (refresh) return renew_threads(context);
    std::unique_ptr<ConnectFlow> flow = flow_for(platform);
    ConnectResult result;
    try {
        if (switch_page) {
            const std::string page_id = text::trim(args.text("--page"));
            if (page_id.empty()) throw UsageError("--page needs a Page id");
            result = dynamic_cast<MetaConnectFlow&>(*flow).use_page(page_id);
        } else {
            if (!flow->blocked_reason())
                context.io.out << "Your developer app must allow this redirect address: " << flow->redirect_address()
                               << "\n";
            if (flow->app_ready() && flow->secure_redirect())
                context.io.out << SECURE_SIGN_IN_NOTE
                               << " If the browser cannot reach Jestrel AI, paste the address it ended on here and "
                                  "press Enter.\n";
            if (flow->app_ready()) context.io.out << "Opening your browser - authorize there, then come back.\n";
            context.io.out.flush();
            auto pasted = std::make_shared<PastedCallback>();
            flow->set_pasted_callback(pasted);
            std::optional<PasteReader> reader;
            if (flow->app_ready() && flow->secure_redirect()) reader.emplace(context, pasted);
            // Without a browser here (a server reached over SSH, a bare console) the
            // sign-in keeps listening for the address opened anywhere else.
            flow->set_paste_address([&context](const std::string& url) {
                context.io.err << NO_BROWSER_MESSAGE << "\n" << url << "\n";
                context.io.err.flush();
            });
            result = flow->connect();
        }
    } catch (const UsageError&) {
        throw;
    } catch (const std::exception& e) {
        context.io.err << "Not connected - " << e.what() << "\n";
        return 1;
    }
    context.io.out << result.describe() << "\n";
    print_pages(result, platform, context);
    return 0;
}

int disconnect(const ParsedArgs& args, CliContext& context) {
    const std::string& platform = known_platform(args);
    flow_for(platform)->disconnect();
    context.io.out << "Disconnected " << platform_label(platform) << ".\n";
    return 0;
}

int accounts(const ParsedArgs& args, CliContext& context) {
    auto settings = std::make_shared<SharedSettings>(std::make_shared<Settings>(Settings::load()));
    auto secrets = std::make_shared<SecretStore>();
    Json document = Json::array();
    for (const std::string& platform : CONNECTOR_PLATFORMS) {
        const std::string state = connection_state(*build_flow(platform, settings, secrets));
        if (args.flag("--json")) {
            document.push_back(Json{{"platform", platform}, {"label", platform_label(platform)}, {"state", state}});
            continue;
        }
        context.io.out << platform_label(platform) << ": " << text::escape_controls(state) << "\n";
        if (std::optional<std::string> hint = hint_for(state)) {
            if (const auto at = hint->find("PLATFORM"); at != std::string::npos) hint->replace(at, 8, platform);
            context.io.err << *hint << "\n";
        }
    }
    if (args.flag("--json")) print_json(document, context);
    return 0;
}

Positional platform_argument() {
    std::string keys;
    for (const std::string& key : CONNECTOR_PLATFORMS) keys += (keys.empty() ? "" : ", ") + key;
    return {"PLATFORM", "one of " + keys};
}

}  // namespace

std::vector<Command> account_commands() {
    const Option page{"--page", "ID", "switch to another Page of the signed-in account instead of signing in"};
    const Option refresh{"--refresh", "", "renew the stored Threads token (Threads only) instead of signing in"};
    return {
        Command{"connect", "sign in to a platform through the browser and store its tokens", {platform_argument()},
                {page, refresh}, {}, connect},
        Command{"disconnect", "erase a platform's stored tokens", {platform_argument()}, {}, {}, disconnect},
        Command{"accounts", "show which platforms are connected", {}, {json_option()}, {}, accounts},
    };
}

}  // namespace jestrel::cli
