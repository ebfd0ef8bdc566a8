#include "jestrel/social/base.h"

#include <algorithm>
#include <exception>
#include <map>

#include "jestrel/core/fileio.h"
#include "jestrel/core/logging.h"
#include "jestrel/core/token_store.h"
#include "jestrel/social/rate_limit.h"
#include "jestrel/core/text.h"
#include "jestrel/net/secret_blanking.h"
#include "jestrel/social/connectors.h"

namespace jestrel {

// ---- PostResult ----

PostResult PostResult::ok(std::string platform, std::optional<std::string> remote_id,
                          std::optional<std::string> permalink) {
    PostResult r;
    r.platform = std::move(platform);
    r.success = true;
    r.remote_id = std::move(remote_id);
    r.permalink = std::move(permalink);
    return r;
}

PostResult PostResult::failure(std::string platform, std::string error) {
    PostResult r;
    r.platform = std::move(platform);
    r.success = false;
    r.error = std::move(error);
    return r;
}

PostResult PostResult::dry(std::string platform) {
    PostResult r = ok(std::move(platform));
    r.dry_run = true;
    return r;
}

std::string PostResult::describe() const {
    if (dry_run) return platform + ": dry run (nothing was published)";
    if (success) return platform + ": posted" + (permalink && !permalink->empty() ? " -> " + *permalink : "");
    const std::string why = error && !error->empty() ? *error : "no reason given";
    if (outcome_unknown) return platform + ": outcome unknown - " + why + " (it may have been published)";
    // A platform error object without a message leaves `error` empty.
    return platform + ": failed - " + (error && !error->empty() ? *error : "no reason given");
}

// ---- SocialConnector ----

SocialConnector::SocialConnector(std::shared_ptr<SharedSettings> settings, std::shared_ptr<SecretStore> secrets,
                                 std::shared_ptr<net::HttpTransport> http)
    : settings_(settings ? std::move(settings) : std::make_shared<SharedSettings>()),
      secrets_(secrets ? std::move(secrets) : std::make_shared<SecretStore>()),
      http_(http ? std::move(http) : net::shared_http_client()) {}

std::vector<std::string> SocialConnector::missing_fields() const {
    std::vector<std::string> missing;
    for (const CredentialField& field : fields_for(PLATFORM_FIELDS, name()))
        if (!secrets_->has(field.name)) missing.push_back(field.label);
    return missing;
}

bool SocialConnector::is_configured() const { return missing_fields().empty(); }

PostResult SocialConnector::_missing_credentials(const std::vector<std::string>& missing) const {
    std::string joined;
    for (const std::string& label : missing) joined += (joined.empty() ? "" : ", ") + label;
    return PostResult::failure(name(), "missing credentials: " + joined);
}

PostResult SocialConnector::post(const std::string& text, const std::optional<std::filesystem::path>& image_path,
                                 bool dry_run) {
    if (dry_run) return PostResult::dry(name());
    return _guarded([&] {
        std::optional<std::filesystem::path> image = image_path;
        if (image && image->empty()) image.reset();
        return _publish(text, image);
    });
}

PostResult SocialConnector::verify() {
    return _guarded([&] { return _verify(); });
}

// Credentials first, then the call; whatever it answers or throws comes back as a
// result with every secret of this platform blanked out.
PostResult SocialConnector::_guarded(const std::function<PostResult()>& call) {
    try {
        std::vector<std::string> missing = missing_fields();
        if (!missing.empty()) return _missing_credentials(missing);
        PostResult result = call();
        if (result.error) result.error = _redact(*result.error);
        return result;
    } catch (const RateLimitedError& e) {
        PostResult result = PostResult::failure(name(), e.what());
        result.rate_limited = true;
        return result;
    } catch (const net::HttpError& e) {
        PostResult failed = PostResult::failure(name(), _redact(e.what()));
        failed.outcome_unknown = e.request_sent() && (e.kind() == net::HttpError::Kind::Timeout ||
                                                     e.kind() == net::HttpError::Kind::Transport);
        return failed;
    } catch (const std::exception& e) {
        return PostResult::failure(name(), _redact(e.what()));
    } catch (...) {
        return PostResult::failure(name(), "unexpected failure");
    }
}

PostResult SocialConnector::_verify() { return PostResult::ok(name()); }

std::size_t SocialConnector::caption_length(std::string_view caption) const {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < caption.size(); ++count) text::next_code_point(caption, pos);
    return count;
}

std::vector<std::string> SocialConnector::_sensitive_values() const { return {}; }

std::string SocialConnector::_redact(std::string message, std::vector<std::string> also) const {
    return net::blank_secrets(message, *secrets_, name(), [&] {
        std::vector<std::string> values = _sensitive_values();
        values.insert(values.end(), also.begin(), also.end());
        return values;
    });
}

net::HttpResponse SocialConnector::_send(net::HttpRequest request) const {
    request.timeout = timeout;
    request.raise_for_status = false;
    return http_->send(request);
}

Json SocialConnector::_parse_json(const net::HttpResponse& response) {
    try {
        return response.json();
    } catch (const net::HttpError&) {
        if (response.status >= 400) throw net::HttpStatusError(response);
        throw;
    }
}

void SocialConnector::_expect_object(const Json& answer, std::string_view service) {
    if (!answer.is_object())
        throw SocialError(std::string(service) + " answered with something other than a JSON object");
}

std::string SocialConnector::_member_text(const Json& answer, std::string_view key) {
    if (!answer.is_object()) return "";
    auto it = answer.find(key);
    if (it == answer.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return it->dump();
    return "";  // an object, list or boolean is no id or message
}

std::optional<std::string> SocialConnector::_answer_error(const Json& answer,
                                                         const net::HttpResponse& response) const {
    throw_if_meta_rate_limited(answer, response, display_name());
    if (!answer.is_object()) return std::nullopt;
    auto it = answer.find("error");
    if (it == answer.end() || it->is_null()) return std::nullopt;
    if (it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    std::string message = _member_text(*it, "message");
    if (message.empty()) message = _body_excerpt(response);
    _note_refused_token(*it, message);
    return message;
}

void SocialConnector::_note_refused_token(const Json& error, const std::string& message) const {
    // Meta's codes for a token that no longer works (expired, revoked, password
    // changed, app removed): only a new sign-in mends it, so the account must
    // show "reconnect" until then rather than fail one post after another.
    const std::string code = _member_text(error, "code");
    if (code != "190" && code != "102") return;
    const std::string reason = text::first_code_points(_redact(message), 160);
    try {
        TokenStore(*secrets_, name()).mark_refused(reason);
        // Facebook and Instagram post with the same Page token.
        const std::map<std::string, std::string> sharing = {{"facebook", "instagram"}, {"instagram", "facebook"}};
        if (const auto other = sharing.find(name()); other != sharing.end()) {
            const std::string own = secrets_->get(name() == "facebook" ? "FACEBOOK_PAGE_ACCESS_TOKEN"
                                                                       : "INSTAGRAM_ACCESS_TOKEN");
            const std::string theirs = secrets_->get(name() == "facebook" ? "INSTAGRAM_ACCESS_TOKEN"
                                                                          : "FACEBOOK_PAGE_ACCESS_TOKEN");
            if (!own.empty() && own == theirs) TokenStore(*secrets_, other->second).mark_refused(reason);
        }
        logging::warning("token refused platform=%s", name());
    } catch (const std::exception& e) {
        // The post's own failure is what matters to the caller.
        logging::warning("could not note the refused token platform=%s: %s", name(), e.what());
    }
}

PostResult SocialConnector::_read_account_field(std::string url, const std::string& token, const std::string& field,
                                               std::string_view service) {
    net::HttpRequest request;
    request.url = std::move(url);
    request.query = {{"fields", field}, {"access_token", token}};
    const net::HttpResponse response = _send(std::move(request));
    const Json answer = _parse_json(response);
    if (std::optional<std::string> error = _answer_error(answer, response)) return PostResult::failure(name(), *error);
    _expect_object(answer, service);
    std::string value = _member_text(answer, field);
    return PostResult::ok(name(), value.empty() ? std::nullopt : std::optional<std::string>(value));
}

std::optional<PostResult> SocialConnector::_post_form(std::string url, net::Fields form, Json& answer) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.form = std::move(form);
    const net::HttpResponse response = _send(std::move(request));
    answer = _parse_json(response);
    if (std::optional<std::string> error = _answer_error(answer, response)) return PostResult::failure(name(), *error);
    if (response.status >= 400) return PostResult::failure(name(), _body_excerpt(response));
    _expect_object(answer, display_name());
    return std::nullopt;
}

PostResult SocialConnector::_publish_container(
    const ContainerPost& post, const ContainerKind& kind,
    const std::function<std::string(const std::string& container_id)>& container_url) {
    net::Fields create_form = post.create_form;
    create_form.emplace_back("access_token", post.token);
    Json container;
    if (std::optional<PostResult> failed = _post_form(post.create_url, std::move(create_form), container))
        return *failed;
    const std::string container_id = _member_text(container, "id");
    if (container_id.empty()) return PostResult::failure(name(), kind.missing_id);

    const auto read = [&]() -> ContainerState {
        net::HttpRequest poll;
        poll.url = container_url(container_id);
        poll.query = {{"fields", kind.status_field + "," + kind.message_field}, {"access_token", post.token}};
        const net::HttpResponse polled = _send(std::move(poll));
        const Json status = _parse_json(polled);
        _answer_error(status, polled);  // a rate limit ends the post; other errors are read again
        return {_member_text(status, kind.status_field), _member_text(status, kind.message_field)};
    };
    if (std::optional<PostResult> unfinished = _await_container(container_id, read)) return *unfinished;

    Json published;
    if (std::optional<PostResult> failed =
            _post_form(post.publish_url, {{"creation_id", container_id}, {"access_token", post.token}}, published))
        return *failed;
    return PostResult::ok(name(), _member_text(published, "id"));
}

std::string SocialConnector::_body_excerpt(const net::HttpResponse& response, std::size_t max_chars) const {
    const std::string body = _redact(response.body);
    // Decode only what is shown: bodies may be megabytes long.
    std::string head = net::decode_utf8_lossy(std::string_view(body).substr(0, max_chars * 4 + 4));
    std::size_t pos = 0;
    for (std::size_t count = 0; count < max_chars && pos < head.size(); ++count) text::next_code_point(head, pos);
    head.resize(pos);
    return head;
}

std::string SocialConnector::_read_image(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) throw SocialError("no such image: " + path.string());
    std::optional<std::string> bytes = read_file(path);
    if (!bytes) throw SocialError("could not read the image " + path.string());
    return std::move(*bytes);
}

std::vector<std::chrono::milliseconds> SocialConnector::container_waits() {
    std::vector<std::chrono::milliseconds> waits;
    std::chrono::milliseconds total{0};
    for (std::chrono::milliseconds wait = CONTAINER_FIRST_WAIT; total < CONTAINER_WAIT_LIMIT;
         wait = std::min(wait * 2, CONTAINER_LONGEST_WAIT)) {
        wait = std::min(wait, CONTAINER_WAIT_LIMIT - total);
        waits.push_back(wait);
        total += wait;
    }
    return waits;
}

std::optional<PostResult> SocialConnector::_await_container(const std::string& container_id,
                                                            const std::function<ContainerState()>& read) {
    const std::vector<std::chrono::milliseconds> waits = container_waits();
    ContainerState state;
    for (std::size_t attempt = 0;; ++attempt) {
        state = read();
        if (state.status == "FINISHED") return std::nullopt;
        const std::string words = state.message.empty() ? std::string() : ": " + state.message;
        if (state.status == "ERROR")
            return PostResult::failure(name(), display_name() + " could not process the post" + words);
        if (state.status == "EXPIRED")
            return PostResult::failure(name(), display_name() + " let the post expire before it was published" + words);
        if (attempt == waits.size()) break;
        logging::info("%s container=%s status=%s attempt=%s", name(), _redact(container_id),
                      state.status.empty() ? std::string("none") : _redact(state.status.substr(0, 40)), attempt + 1);
        sleep(waits[attempt]);
    }
    return PostResult::failure(name(), display_name() + " had not finished processing the post after " +
                                           std::to_string(CONTAINER_WAIT_LIMIT.count() / 60'000) +
                                           " minutes (last status: " +
                                           (state.status.empty() ? std::string("none") : state.status.substr(0, 40)) +
                                           "); nothing was published");
}

// ---- ConnectorMap ----

bool ConnectorMap::contains(std::string_view key) const { return find(key) != nullptr; }

SocialConnector* ConnectorMap::find(std::string_view key) const {
    for (const auto& [k, connector] : entries_)
        if (k == key) return connector.get();
    return nullptr;
}

void ConnectorMap::add(std::string key, std::unique_ptr<SocialConnector> connector) {
    for (auto& entry : entries_)
        if (entry.first == key) {
            entry.second = std::move(connector);
            return;
        }
    entries_.emplace_back(std::move(key), std::move(connector));
}

std::vector<std::string> ConnectorMap::keys() const {
    std::vector<std::string> keys;
    for (const auto& entry : entries_) keys.push_back(entry.first);
    return keys;
}

// ---- SocialManager ----

SocialManager::SocialManager(std::shared_ptr<SharedSettings> settings, std::shared_ptr<SecretStore> secrets,
                             std::shared_ptr<net::HttpTransport> http)
    : SocialManager(std::move(settings), std::move(secrets), std::move(http), CONNECTORS) {}

SocialManager::SocialManager(std::shared_ptr<SharedSettings> settings, std::shared_ptr<SecretStore> secrets,
                             std::shared_ptr<net::HttpTransport> http, const std::vector<ConnectorEntry>& table)
    : settings_(settings ? std::move(settings) : std::make_shared<SharedSettings>()),
      secrets_(secrets ? std::move(secrets) : std::make_shared<SecretStore>()) {
    if (!http) http = net::shared_http_client();
    for (const ConnectorEntry& entry : table) connectors.add(entry.key, entry.make(settings_, secrets_, http));
}

SocialConnector& SocialManager::connector(std::string_view key) const {
    SocialConnector* found = connectors.find(key);
    if (!found) throw SocialError("no connector for platform: " + std::string(key));
    return *found;
}

std::vector<std::string> SocialManager::enabled_platforms() const {
    std::vector<std::string> keys;
    Json setting = settings_->get("enabled_platforms", Json::array());
    if (!setting.is_array()) return keys;
    for (const Json& item : setting)
        if (item.is_string() && connectors.contains(item.get<std::string>())) keys.push_back(item.get<std::string>());
    return keys;
}

std::vector<std::string> SocialManager::configured_platforms() const {
    std::vector<std::string> keys;
    for (const auto& [key, connector] : connectors)
        if (connector->is_configured()) keys.push_back(key);
    return keys;
}

namespace {

std::string hashtags_setting(const SharedSettings& settings) {
    Json setting = settings.get("hashtags", "");
    return setting.is_string() ? text::trim(setting.get<std::string>()) : std::string();
}

std::string caption_with(const std::string& joke_text, const std::string& hashtags) {
    if (hashtags.empty()) return joke_text;
    return text::trim(joke_text + "\n\n" + hashtags);
}

// Where each blank-separated word of `hashtags` ends (byte offsets), so that a
// shortened list keeps the user's own spacing between the tags it keeps.
std::vector<std::size_t> word_ends(std::string_view hashtags) {
    std::vector<std::size_t> ends;
    bool in_word = false;
    for (std::size_t pos = 0; pos < hashtags.size();) {
        const std::size_t at = pos;
        const bool blank = text::is_space(text::next_code_point(hashtags, pos));
        if (blank && in_word) ends.push_back(at);
        in_word = !blank;
    }
    if (in_word) ends.push_back(hashtags.size());
    return ends;
}

}  // namespace

std::string SocialManager::caption(const std::string& joke_text) const {
    return caption_with(joke_text, hashtags_setting(*settings_));
}

SocialManager::FittedCaption SocialManager::caption_for(const SocialConnector& connector,
                                                        const std::string& joke_text) const {
    const std::string hashtags = hashtags_setting(*settings_);
    std::string full = caption_with(joke_text, hashtags);
    const std::optional<std::size_t> limit = connector.caption_limit();
    if (!limit || connector.caption_length(full) <= *limit) return {std::move(full), std::nullopt};

    std::vector<std::size_t> ends = word_ends(hashtags);
    while (!ends.empty()) {
        ends.pop_back();
        std::string shorter = caption_with(joke_text, hashtags.substr(0, ends.empty() ? 0 : ends.back()));
        if (connector.caption_length(shorter) <= *limit) return {std::move(shorter), std::nullopt};
    }
    const std::size_t length = connector.caption_length(joke_text);
    const std::string network = connector.display_name();
    return {joke_text, "the caption is " + std::to_string(length) + " characters long" +
                           (connector.weighs_characters() ? " as " + network + " counts them" : "") +
                           ", and " + network + " allows " + std::to_string(*limit)};
}

// Dry run stays on unless the setting plainly says off: a posting switch that
// cannot be read must not publish.
bool SocialManager::dry_run() const { return switch_on(settings_->get("dry_run", true), true); }

std::vector<PostResult> SocialManager::post_everywhere(const std::string& joke_text,
                                                       const std::optional<std::filesystem::path>& image_path,
                                                       const ResultHandler& on_result,
                                                       const std::optional<std::vector<std::string>>& only) {
    const bool dry_run = this->dry_run();
    std::optional<std::filesystem::path> image = image_path;
    if (image && image->empty()) image.reset();
    std::vector<PostResult> results;
    for (const std::string& key : enabled_platforms()) {
        if (only && std::find(only->begin(), only->end(), key) == only->end()) continue;
        SocialConnector& target = connector(key);
        FittedCaption fitted = caption_for(target, joke_text);
        results.push_back(fitted.error ? PostResult::failure(key, *fitted.error)
                                       : target.post(fitted.text, image, dry_run));
        if (on_result) on_result(results.back());
    }
    return results;
}

}  // namespace jestrel
