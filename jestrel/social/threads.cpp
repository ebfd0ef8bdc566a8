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

    net::HttpRequest create;
    create.method = "POST";
    create.url = threads_url(user_id, "/threads");
    create.form = net::Fields{{"media_type", "TEXT"}, {"text", text}, {"access_token", token}};
    const net::HttpResponse created = _send(std::move(create));
    const Json container = _parse_json(created);
    if (std::optional<std::string> error = _answer_error(container, created)) return PostResult::failure(name(), *error);
    if (created.status >= 400) return PostResult::failure(name(), _body_excerpt(created));
    _expect_object(container, "Threads");
    const std::string container_id = _member_text(container, "id");
    if (container_id.empty()) return PostResult::failure(name(), "Threads did not return a container id");

    // Threads processes a container before it can be published, text ones too.
    const auto read = [&]() -> ContainerState {
        net::HttpRequest poll;
        poll.url = threads_url(container_id);
        poll.query = {{"fields", "status,error_message"}, {"access_token", token}};
        const net::HttpResponse polled = _send(std::move(poll));
        const Json status = _parse_json(polled);
        _answer_error(status, polled);  // a rate limit ends the post; other errors are read again
        return {_member_text(status, "status"), _member_text(status, "error_message")};
    };
    if (std::optional<PostResult> unfinished = _await_container(container_id, read)) return *unfinished;

    return _publish_container(threads_url(user_id, "/threads_publish"), container_id, token, "Threads");
}

PostResult ThreadsConnector::_verify() {
    const std::string user_id = secrets_->get("THREADS_USER_ID");
    const std::string token = secrets_->get("THREADS_ACCESS_TOKEN");
    return _read_account_field(threads_url(user_id), token, "username", "Threads");
}

}  // namespace jestrel
