#include "jestrel/social/threads.h"

#include "jestrel/core/text.h"
#include "jestrel/net/service_urls.h"
#include "jestrel/social/emoji.h"
#include "jestrel/social/threads_token.h"

namespace jestrel {

namespace {

std::string threads_url(const std::string& node_id, std::string_view edge = "") {
    return net::service_url(net::Service::ThreadsGraph, std::string(ThreadsConnector::GRAPH_VERSION) + "/" +
                                                            net::percent_encode(node_id) + std::string(edge));
}

std::size_t utf8_bytes(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

}  // namespace

std::size_t ThreadsConnector::threads_length(std::string_view text) {
    const std::u32string t = text::to_code_points(text);
    std::size_t total = 0;
    for (std::size_t i = 0; i < t.size();) {
        if (const std::size_t emoji = emoji::sequence_at(t, i)) {
            for (std::size_t k = 0; k < emoji; ++k) total += utf8_bytes(t[i + k]);
            i += emoji;
        } else {
            ++total;
            ++i;
        }
    }
    return total;
}

PostResult ThreadsConnector::_publish(const std::string& text, const std::optional<std::filesystem::path>&) {
    // A token near its end is renewed before it is used; a failed renewal still
    // leaves a token that works until then, so the post goes on.
    ThreadsTokenRenewal(*secrets_, *http_, now).renew_if_due();
    const std::string user_id = secrets_->get("THREADS_USER_ID");
    const std::string token = secrets_->get("THREADS_ACCESS_TOKEN");

    // Threads processes a container before it can be published, text ones too.
    const ContainerPost post{threads_url(user_id, "/threads"), {{"media_type", "TEXT"}, {"text", text}},
                             threads_url(user_id, "/threads_publish"), token};
    const ContainerKind kind{"status", "error_message", "Threads did not return a container id"};
    return _publish_container(post, kind, [](const std::string& id) { return threads_url(id); });
}

PostResult ThreadsConnector::_verify() {
    const std::string user_id = secrets_->get("THREADS_USER_ID");
    const std::string token = secrets_->get("THREADS_ACCESS_TOKEN");
    return _read_account_field(threads_url(user_id), token, "username", "Threads");
}

}  // namespace jestrel
