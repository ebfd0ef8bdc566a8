#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "jestrel/config.h"
#include "jestrel/net/http_client.h"
#include "jestrel/oauth.h"
#include "jestrel/secrets.h"

// Connect flows: one per platform, turning the Connect button into stored posting
// credentials. A flow keeps nothing of its own between calls; its state is the
// secrets it reads and writes, so the Connectors tab and the connectors can make
// a new one whenever they need it.
namespace jestrel {

// What a completed sign-in learned.
struct ConnectResult {
    struct Choice {
        std::string id;
        std::string name;
        bool operator==(const Choice&) const = default;
    };
    std::string platform;
    std::string account;  // "@name" or a Page name
    std::string detail;   // token expiry or Instagram link state; may be empty
    std::optional<std::vector<Choice>> choices;  // Pages the account manages (Meta only)

    // "Connected as {account}" and " - {detail}" when there is a detail.
    std::string describe() const;
};

class ConnectFlow {
public:
    // Every HTTP request of a flow gets this long.
    static constexpr std::chrono::seconds TIMEOUT{30};

    // `http` nullptr means the process's transport.
    ConnectFlow(std::shared_ptr<SharedSettings> settings, std::shared_ptr<SecretStore> secrets,
                std::shared_ptr<net::HttpTransport> http = nullptr);
    virtual ~ConnectFlow() = default;

    ConnectFlow(const ConnectFlow&) = delete;
    ConnectFlow& operator=(const ConnectFlow&) = delete;

    virtual std::string platform() const { return "base"; }
    virtual std::string label() const { return "Base"; }
    // Set for a platform that cannot be connected at all, with the reason.
    virtual std::optional<std::string> blocked_reason() const { return std::nullopt; }

    // True when the developer-app credentials needed to start a sign-in are there.
    virtual bool app_ready() const { return false; }
    // True when the flow's token store holds an access token.
    virtual bool is_connected() const;
    // Forgets the flow's tokens.
    virtual void disconnect();
    // Signs in through the browser and stores what the connectors need. Throws
    // OAuthError, or the HTTP client's error for network failures and answers
    // that are not JSON. The base cannot connect.
    virtual ConnectResult connect();

    // How the flow reaches the browser and the loopback listener; `authorize`
    // unless a test hands in its own.
    void set_authorizer(Authorizer authorizer) { authorize_ = std::move(authorizer); }

    // The token store of this flow's platform (a fresh view on the secret store).
    TokenStore tokens() const;

    const std::shared_ptr<SharedSettings>& settings() const { return settings_; }
    const std::shared_ptr<SecretStore>& secrets() const { return secrets_; }
    net::HttpTransport& http() const { return *http_; }

protected:
    Authorizer authorize_;
    std::shared_ptr<SharedSettings> settings_;  // held for the flows' sake, not read here
    std::shared_ptr<SecretStore> secrets_;
    std::shared_ptr<net::HttpTransport> http_;
};

// X: OAuth 2.0 with PKCE against the user's own X app (a public client needs no
// secret; a confidential one authenticates with HTTP Basic).
class TwitterConnectFlow : public ConnectFlow {
public:
    using ConnectFlow::ConnectFlow;

    std::string platform() const override { return "twitter"; }
    std::string label() const override { return "X / Twitter"; }
    // TWITTER_OAUTH_CLIENT_ID has a value.
    bool app_ready() const override;

    // Trades the stored refresh token for a new access token and stores it (and
    // the new refresh token, when X sends one). False, with a warning in the log,
    // when there is nothing to refresh with or X does not hand out a token; never
    // throws.
    bool refresh();

    ConnectResult connect() override;
};

// Meta: one Facebook sign-in gives the Page token, which also posts to the
// Instagram business account linked to the Page.
class MetaConnectFlow : public ConnectFlow { /* platform "facebook", label "Facebook Page + Instagram" */ };
// The same sign-in started from the Instagram box: token copy under INSTAGRAM_.
class InstagramConnectFlow : public MetaConnectFlow { /* platform "instagram", label "Instagram" */ };
class ThreadsConnectFlow : public ConnectFlow { /* platform "threads", label "Threads" */ };
// Never connects: blocked_reason says why.
class TikTokConnectFlow : public ConnectFlow { /* platform "tiktok", label "TikTok" */ };

// Platform key -> kind, in CONNECTOR_PLATFORMS order. build_flow throws
// std::invalid_argument for a key outside the table.
using FlowFactory = std::unique_ptr<ConnectFlow> (*)(std::shared_ptr<SharedSettings>, std::shared_ptr<SecretStore>,
                                                     std::shared_ptr<net::HttpTransport>);
const std::vector<std::pair<std::string, FlowFactory>>& FLOWS();
std::unique_ptr<ConnectFlow> build_flow(const std::string& platform, std::shared_ptr<SharedSettings> settings,
                                        std::shared_ptr<SecretStore> secrets,
                                        std::shared_ptr<net::HttpTransport> http = nullptr);

}  // namespace jestrel
