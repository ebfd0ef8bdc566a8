#include "jestrel/comedy/local_ai.h"

#include <utility>
#include <vector>

#include "jestrel/core/config.h"
#include "jestrel/core/text.h"

namespace jestrel {

namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

constexpr std::size_t MAX_REPLY_NESTING = 64;

// True when `value` holds arrays or objects more than `limit` levels deep; walks
// without recursion so the check itself cannot overflow.
bool nested_deeper_than(const Json& value, std::size_t limit) {
    std::vector<std::pair<const Json*, std::size_t>> pending{{&value, 0}};
    while (!pending.empty()) {
        const auto [node, depth] = pending.back();
        pending.pop_back();
        if (!node->is_structured()) continue;
        if (depth >= limit) return true;
        for (const Json& child : *node) pending.emplace_back(&child, depth + 1);
    }
    return false;
}

}  // namespace

std::string local_ai_generate_url() {
    std::string url = get_local_ai_url();
    // The setting only has to start with "http://localhost" or "http://127.0.0.1",
    // which "http://localhost@lan-host/" and "http://localhost.example.com/" also
    // do. Check the host itself so prompts never leave the machine.
    const auto parts = net::parse_url(url);
    if (!parts || parts->scheme != "http" || (parts->host != "localhost" && parts->host != "127.0.0.1"))
        return std::string(LOCAL_AI_GENERATE_URL);
    return url;
}

std::string generate_ai(const std::string& prompt, std::optional<std::string> model) {
    return generate_ai(net::http_client(), prompt, std::move(model));
}

std::string generate_ai(net::HttpTransport& http, const std::string& prompt, std::optional<std::string> model) {
    // An empty name counts as none given, as the engine passes the setting through.
    std::string name = model && !model->empty() ? text::trim(text::drop_invalid_utf8(*model)) : get_local_ai_model();
    if (name.empty()) name = std::string(LOCAL_AI_MODEL);

    Json body = Json::object();
    body["model"] = name;
    body["prompt"] = prompt;
    body["stream"] = false;

    net::HttpResponse response;
    try {
        response = http.send({
            .method = "POST",
            .url = local_ai_generate_url(),
            .headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
            .json = std::move(body),
            .timeout = LOCAL_AI_TIMEOUT,
        });
    } catch (const net::HttpStatusError& e) {
        std::string detail = e.response().text();
        if (detail.empty()) detail = e.what();
        throw LocalAIError(std::string(OFFLINE_MESSAGE) + " (" + std::to_string(e.status()) + ": " +
                           text::escape_controls(text::first_code_points(detail, LOCAL_AI_ERROR_DETAIL_LENGTH)) + ")");
    } catch (const net::HttpError&) {
        throw LocalAIError(std::string(OFFLINE_MESSAGE));
    }

    Json data;
    try {
        data = response.json();
    } catch (const net::HttpError&) {
        throw LocalAIError("The local AI engine returned an unreadable response.");
    }
    std::string reply;
    if (data.is_object()) {
        if (const auto it = data.find("response"); it != data.end() && !it->is_null()) {
            // Writing out a nested value recurses once per level; a reply nested
            // a million deep would overflow the stack, and no joke nests at all.
            if (!it->is_string() && nested_deeper_than(*it, MAX_REPLY_NESTING))
                throw LocalAIError("The local AI engine returned an unreadable response.");
            reply = it->is_string() ? it->get<std::string>() : it->dump();
        }
    }
    reply = text::trim(reply);
    if (reply.empty()) throw LocalAIError("The local AI engine returned an empty response.");
    return reply;
}

bool local_ai_available() { return local_ai_available(net::http_client()); }

bool local_ai_available(net::HttpTransport& http) {
    try {
        const net::HttpResponse response = http.send({
            .url = replace_all(local_ai_generate_url(), "/api/generate", "/api/tags"),
            .timeout = LOCAL_AI_PROBE_TIMEOUT,
            .raise_for_status = false,
            .log_failures = false,
        });
        return response.status < 400;
    } catch (...) {
        return false;
    }
}

}  // namespace jestrel
