#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "jestrel/core/config.h"
#include "jestrel/core/errors.h"
#include "jestrel/net/http_client.h"
#include "jestrel/core/secrets.h"

// The social publishing contract: one connector per platform, one manager that
// owns them all. Posting never throws: every refusal, credential gap and
// transport failure comes back as a failed PostResult, so one platform's trouble
// never stops the others.
//
//     SocialManager social(settings, secrets);
//     for (const PostResult& r : social.post_everywhere(joke_text, card_path))
//         logging::info("post %s", r.describe());
namespace jestrel {

// The outcome of one post, or of one credential test, on one platform.
struct PostResult {
    std::string platform;  // "twitter", "facebook", "instagram", "threads" (or "pipeline")
    bool success = false;
    std::optional<std::string> remote_id;  // post/media id; for a test, the account's name
    std::optional<std::string> permalink;  // public address of the new post, when known
    std::optional<std::string> error;      // failure message
    bool dry_run = false;                  // nothing was sent
    // The network refused for the rate of calls, not for the post itself: a
    // scheduled beat does not hold this against the joke.
    bool rate_limited = false;
    // The post went out but no answer came back (a time-out, a dropped
    // connection): the platform may have published it. Never retried by itself.
    bool outcome_unknown = false;

    static PostResult ok(std::string platform, std::optional<std::string> remote_id = std::nullopt,
                         std::optional<std::string> permalink = std::nullopt);
    static PostResult failure(std::string platform, std::string error);
    static PostResult dry(std::string platform);

    // "facebook: posted -> https://...", "threads: failed - <error>",
    // "twitter: dry run (nothing was published)",
    // "twitter: outcome unknown - <error>".
    std::string describe() const;
};

// A connector asked for something it cannot give (e.g. a platform without one).
class SocialError : public JestrelError {
public:
    using JestrelError::JestrelError;
};

// Base of every platform connector. Connectors hold no state between calls: each
// credential is read from the secret store, and each setting from the shared
// settings record, at the moment of use, so saved keys, refreshed tokens and
// reloaded settings take effect at once.
//
// Derived classes supply `name`, `_publish` and `_verify` (and `requires_image`
// when true); `post` and `verify` wrap them and turn every exception into a
// failed result whose message has the connector's secrets blanked out.
class SocialConnector {
public:
    // The per-request time limit of the connector's HTTP calls.
    static constexpr std::chrono::seconds DEFAULT_TIMEOUT{30};

    SocialConnector(std::shared_ptr<SharedSettings> settings, std::shared_ptr<SecretStore> secrets,
                    std::shared_ptr<net::HttpTransport> http = nullptr);
    virtual ~SocialConnector() = default;

    SocialConnector(const SocialConnector&) = delete;
    SocialConnector& operator=(const SocialConnector&) = delete;

    // The platform key; selects the connector's rows of PLATFORM_FIELDS.
    virtual std::string name() const { return "base"; }
    // True when a post cannot be made without an image.
    virtual bool requires_image() const { return false; }

    // Labels of this platform's credential fields that have no value, in table order.
    virtual std::vector<std::string> missing_fields() const;
    virtual bool is_configured() const;

    // Dry run: success without looking at credentials, files or the network.
    // Otherwise missing credentials, then `_publish`; never throws.
    virtual PostResult post(const std::string& text,
                            const std::optional<std::filesystem::path>& image_path = std::nullopt,
                            bool dry_run = false);
    // A cheap credential test against the platform; never throws.
    virtual PostResult verify();

    // The longest caption the platform accepts, counted by caption_length;
    // nullopt when we know of no limit worth checking before sending.
    virtual std::optional<std::size_t> caption_limit() const { return std::nullopt; }
    // A caption's length as the platform counts it: code points unless the
    // platform weighs them its own way.
    virtual std::size_t caption_length(std::string_view caption) const;
    // The platform's name as its users know it, for messages ("X", "Threads").
    virtual std::string display_name() const { return name(); }
    // True when caption_length weighs characters the platform's own way rather
    // than counting them one by one; messages then say so.
    virtual bool weighs_characters() const { return false; }

    // May throw anything; `post` catches it. An empty image path means no image.
    virtual PostResult _publish(const std::string& text,
                                const std::optional<std::filesystem::path>& image_path) = 0;
    // May throw anything; `verify` catches it. The base reports success.
    virtual PostResult _verify();

    // Time limit of each HTTP request. Tests shorten it; the X connector uses 60 s.
    std::chrono::milliseconds timeout{DEFAULT_TIMEOUT};

    // Waiting for a media container: the first pause, the longest (Meta asks for
    // no more than one status read a minute) and the whole wait.
    static constexpr std::chrono::milliseconds CONTAINER_FIRST_WAIT{3000};
    static constexpr std::chrono::milliseconds CONTAINER_LONGEST_WAIT{60'000};
    static constexpr std::chrono::milliseconds CONTAINER_WAIT_LIMIT{300'000};
    // The pauses between container reads, in order, as _await_container takes them.
    static std::vector<std::chrono::milliseconds> container_waits();
    // How the connector pauses; tests replace it to run without waiting.
    std::function<void(std::chrono::milliseconds)> sleep = [](std::chrono::milliseconds d) {
        std::this_thread::sleep_for(d);
    };

    const std::shared_ptr<SharedSettings>& settings() const { return settings_; }
    const std::shared_ptr<SecretStore>& secrets() const { return secrets_; }
    net::HttpTransport& http() const { return *http_; }

protected:
    // Values beyond this platform's own credentials that must never reach a
    // result, an exception text or the log (none by default).
    virtual std::vector<std::string> _sensitive_values() const;
    // `message` with every credential of this platform (account ids aside), the
    // _sensitive_values and `also` replaced by "[redacted]".
    std::string _redact(std::string message, std::vector<std::string> also = {}) const;
    // "missing credentials: A, B".
    PostResult _missing_credentials(const std::vector<std::string>& missing) const;
    PostResult _guarded(const std::function<PostResult()>& call);

    // ---- Helpers for connectors that speak JSON over HTTP ----

    // Sends with the connector's time limit and hands back answers of every
    // status; only transport failures throw.
    net::HttpResponse _send(net::HttpRequest request) const;
    // The answer as JSON. When it is not JSON: an HttpError that names the status
    // for a failure status, else the client's "not JSON" message.
    static Json _parse_json(const net::HttpResponse& response);
    // Throws SocialError "<service> answered with something other than a JSON
    // object" unless `answer` is an object.
    static void _expect_object(const Json& answer, std::string_view service);
    // A member as text: strings as they are, numbers in digits; "" when the
    // member is absent, null or of another type, or `answer` is not an object.
    static std::string _member_text(const Json& answer, std::string_view key);
    // nullopt when the answer holds no (non-null) "error" member; else that
    // error's "message", the error itself when it is a text, or failing both the
    // start of the body. A rate-limit refusal (Meta's codes, HTTP 429) throws
    // RateLimitedError instead. An error that says the token itself is refused is
    // noted in the platform's token store, so the account shows "reconnect".
    std::optional<std::string> _answer_error(const Json& answer, const net::HttpResponse& response) const;
    void _note_refused_token(const Json& error, const std::string& message) const;
    // The first `max_chars` characters of the body, decoded leniently. Secrets
    // are blanked out before the cut, so that no piece of one is left at the end.
    std::string _body_excerpt(const net::HttpResponse& response, std::size_t max_chars = 200) const;
    // The credential test of the Graph-style networks: GET `url` with
    // fields=`field` and the token; success carries that field (absent when
    // empty) as the result's id.
    PostResult _read_account_field(std::string url, const std::string& token, const std::string& field,
                                   std::string_view service);
    // A post that a network publishes in two steps (Instagram, Threads): a
    // container made from a form, then published once the network has processed it.
    struct ContainerPost {
        std::string create_url;
        net::Fields create_form;  // the access token is added to it
        std::string publish_url;
        std::string token;
    };
    // How a network tells of a container's processing, and what its failure
    // says when no container id comes back.
    struct ContainerKind {
        std::string status_field;   // the member that says FINISHED, ERROR, EXPIRED, ...
        std::string message_field;  // the member with the network's words about a failure
        std::string missing_id;
    };
    // Creates the container, reads it at `container_url` of its id as
    // _await_container does, and publishes it; success carries the new post's
    // id. Nothing unfinished is published.
    PostResult _publish_container(const ContainerPost& post, const ContainerKind& kind,
                                  const std::function<std::string(const std::string& container_id)>& container_url);
    // The bytes of an image file; SocialError when it cannot be read.
    static std::string _read_image(const std::filesystem::path& path);

    // What a read of a media container's processing found.
    struct ContainerState {
        std::string status;   // FINISHED, IN_PROGRESS, ERROR, EXPIRED, ... ("" when unreadable)
        std::string message;  // the network's own words about a failure, when any
    };
    // Reads a container's state with `read` until it is FINISHED: at once, then
    // after waits that start at a few seconds and double up to once a minute,
    // for CONTAINER_WAIT_LIMIT in all. nullopt when it finished; else the failed
    // result to return (ERROR or EXPIRED in the network's words, or still
    // unfinished when the time is up), so nothing unfinished is ever published.
    std::optional<PostResult> _await_container(const std::string& container_id,
                                               const std::function<ContainerState()>& read);
    // POSTs `form` to `url` and puts the answer, a JSON object, into `answer`;
    // nullopt when that went well, else the failed result to return.
    std::optional<PostResult> _post_form(std::string url, net::Fields form, Json& answer);

    std::shared_ptr<SharedSettings> settings_;
    std::shared_ptr<SecretStore> secrets_;
    std::shared_ptr<net::HttpTransport> http_;
};

// Makes one connector from the collaborators a manager shares with all of them.
using ConnectorFactory = std::function<std::unique_ptr<SocialConnector>(
    std::shared_ptr<SharedSettings>, std::shared_ptr<SecretStore>, std::shared_ptr<net::HttpTransport>)>;

struct ConnectorEntry {
    std::string key;
    ConnectorFactory make;
};

// Connectors by platform key, kept in the order they were added.
class ConnectorMap {
public:
    bool contains(std::string_view key) const;
    // nullptr when the key has none.
    SocialConnector* find(std::string_view key) const;
    void add(std::string key, std::unique_ptr<SocialConnector> connector);

    std::vector<std::string> keys() const;
    std::size_t size() const { return entries_.size(); }
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

private:
    std::vector<std::pair<std::string, std::unique_ptr<SocialConnector>>> entries_;
};

// Owns one connector per platform, builds the caption and posts to every
// enabled platform in turn on the calling thread.
class SocialManager {
public:
    // The connectors of CONNECTORS (jestrel/social/connectors.h).
    SocialManager(std::shared_ptr<SharedSettings> settings, std::shared_ptr<SecretStore> secrets,
                  std::shared_ptr<net::HttpTransport> http = nullptr);
    // The connectors of `table`, in its order (tests hand in their own).
    SocialManager(std::shared_ptr<SharedSettings> settings, std::shared_ptr<SecretStore> secrets,
                  std::shared_ptr<net::HttpTransport> http, const std::vector<ConnectorEntry>& table);

    SocialManager(const SocialManager&) = delete;
    SocialManager& operator=(const SocialManager&) = delete;

    // Throws SocialError for a key without a connector (such as "tiktok");
    // callers that may hold such a key check `connectors.contains` first.
    SocialConnector& connector(std::string_view key) const;

    // Keys of the `enabled_platforms` setting that have a connector, in its order.
    std::vector<std::string> enabled_platforms() const;
    // Keys whose connector has all its credentials, in table order.
    std::vector<std::string> configured_platforms() const;

    // The joke text, then "\n\n" and the `hashtags` setting when it is not blank.
    std::string caption(const std::string& joke_text) const;

    // The caption for one platform: caption() when it fits the platform's
    // limit; else with hashtags dropped from the end, one at a time, until it
    // fits. When the joke alone is too long, `error` says how long it is and
    // what the platform allows, and nothing should be sent there.
    struct FittedCaption {
        std::string text;
        std::optional<std::string> error;
    };
    FittedCaption caption_for(const SocialConnector& connector, const std::string& joke_text) const;

    // Whether posting is simulated: the `dry_run` setting, on unless it plainly
    // says off (false, 0, "false", "0", "no", "off").
    bool dry_run() const;

    // One result per enabled platform, in order; simulated while dry_run().
    // Each platform gets caption_for() its own limit; one whose limit the joke
    // alone exceeds fails before any request (in a dry run too, which would
    // otherwise promise a post the network refuses).
    // `only`, when given, limits the post to those of the enabled platforms.
    // `on_result` hears each platform's result as soon as it is known, before
    // the next platform is tried; when it throws, no further platform is tried
    // and the exception reaches the caller.
    using ResultHandler = std::function<void(const PostResult&)>;
    std::vector<PostResult> post_everywhere(const std::string& joke_text,
                                            const std::optional<std::filesystem::path>& image_path = std::nullopt,
                                            const ResultHandler& on_result = {},
                                            const std::optional<std::vector<std::string>>& only = std::nullopt);

    const std::shared_ptr<SharedSettings>& settings() const { return settings_; }
    const std::shared_ptr<SecretStore>& secrets() const { return secrets_; }

    ConnectorMap connectors;

private:
    std::shared_ptr<SharedSettings> settings_;
    std::shared_ptr<SecretStore> secrets_;
};

}  // namespace jestrel
