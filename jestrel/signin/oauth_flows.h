#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jestrel/core/config.h"
#include "jestrel/net/http_client.h"
#include "jestrel/signin/oauth.h"
#include "jestrel/core/secrets.h"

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
    // Where the sign-in's address goes when no browser can be started (see
    // authorize); without one it is written to standard error. The Connectors
    // tab shows it in the platform's state line, the command line prints it.
    void set_paste_address(PasteAddress paste_address) { paste_address_ = std::move(paste_address); }
    // Where the user can hand in the address the browser ended on while the
    // sign-in waits (see PastedCallback).
    void set_pasted_callback(std::shared_ptr<PastedCallback> pasted) { pasted_ = std::move(pasted); }

    // True for a provider that accepts only https redirect addresses: its
    // sign-in listens with TLS, and the browser warns once about the
    // certificate made for this computer.
    virtual bool secure_redirect() const { return false; }
    // The exact address the user registers in the developer app.
    std::string redirect_address() const { return redirect_uri(std::nullopt, secure_redirect()); }

    // The token store of this flow's platform (a fresh view on the secret store).
    TokenStore tokens() const;

    const std::shared_ptr<SharedSettings>& settings() const { return settings_; }
    const std::shared_ptr<SecretStore>& secrets() const { return secrets_; }
    net::HttpTransport& http() const { return *http_; }

protected:
    // Sends with the flows' time limit and reads the body as JSON whatever the
    // status; network failures and bodies that are not JSON throw HttpError.
    Json _send_json(net::HttpRequest request) const;
    // The sign-in: a fresh PKCE pair, the state sent along (the first 24
    // characters of the challenge) and the browser round trip. Returns the
    // authorization code and the redirect address the listener used, after
    // checking that the state came back unchanged; "{provider} did not return
    // an authorization code" when the code is missing.
    struct SignIn {
        std::string verifier;
        std::string challenge;
        std::string state;
    };
    static SignIn _new_sign_in();
    struct Consent {
        std::string code;
        std::string redirect_uri;
    };
    Consent _consent(const std::string& url, const AuthParams& params, const SignIn& sign_in,
                     std::string_view provider) const;
    // `message` with every token, code and secret value blanked out: the
    // secrets this flow's platform keeps plus `also` (values of the sign-in in
    // progress). Providers echo requests back in their error answers.
    std::string _redact(std::string message, const std::vector<std::string>& also = {}) const;
    // A provider's text for a failure message: redacted, then cut to a length a
    // status line can show.
    std::string _quote(const std::string& text, const std::vector<std::string>& also = {}) const;

    Authorizer authorize_;
    PasteAddress paste_address_;
    std::shared_ptr<PastedCallback> pasted_;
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

    ConnectResult connect() override;
};

// Meta: one Facebook sign-in gives the Page token, which also posts to the
// Instagram business account linked to the Page.
class MetaConnectFlow : public ConnectFlow {
public:
    using ConnectFlow::ConnectFlow;

    // Page fields read by both Page lookups.
    static constexpr std::string_view PAGE_FIELDS = "id,name,access_token,instagram_business_account{id,username}";

    std::string platform() const override { return "facebook"; }
    std::string label() const override { return "Facebook Page + Instagram"; }
    // META_APP_ID and META_APP_SECRET both have values.
    bool app_ready() const override;
    // FACEBOOK_PAGE_ACCESS_TOKEN has a value.
    bool is_connected() const override;
    // The Facebook token store, the Page and the Instagram account (and the
    // Instagram view's copy of the Page token, which is the same token).
    void disconnect() override;

    // Signs in, stores the first Page the account manages and lists them all
    // as choices.
    ConnectResult connect() override;

    // Switches posting to another of the user's Pages, read with the stored
    // Page token. Throws OAuthError when that Page cannot be read.
    ConnectResult use_page(const std::string& page_id);

protected:
    // Stores a Page (an object with id, access_token and optionally
    // instagram_business_account) as the one to post to.
    void _store_page(const Json& page);
    // One line on the Page's Instagram link.
    static std::string _instagram_detail(const Json& page);
    // Seconds until a Page token ends as Meta's token debugger reports it;
    // nullopt when Meta sets it no end. When Meta cannot be asked, the end of
    // the user token it came with (when known), never a guess of "no end".
    std::optional<long long> _page_token_expiry(const std::string& page_token) const;

private:
    // expires_in of the long-lived user token of this sign-in, when Meta gave one.
    std::optional<long long> user_token_expires_in_;
};

// The same sign-in started from the Instagram box: token copy under INSTAGRAM_.
class InstagramConnectFlow : public MetaConnectFlow {
public:
    using MetaConnectFlow::MetaConnectFlow;

    std::string platform() const override { return "instagram"; }
    std::string label() const override { return "Instagram"; }
    // Both INSTAGRAM_ACCESS_TOKEN and INSTAGRAM_BUSINESS_ACCOUNT_ID: the Page
    // token alone cannot post to Instagram without a linked business account.
    bool is_connected() const override;
    // Only the Instagram secrets (and this view's token copy); the Facebook Page
    // stays connected.
    void disconnect() override;
};

// Threads: its own Meta app and OAuth host; the short-lived token is traded for
// a long-lived one.
class ThreadsConnectFlow : public ConnectFlow {
public:
    using ConnectFlow::ConnectFlow;

    std::string platform() const override { return "threads"; }
    std::string label() const override { return "Threads"; }
    // Threads' app settings refuse http redirect addresses.
    bool secure_redirect() const override { return true; }
    // THREADS_APP_ID and THREADS_APP_SECRET both have values.
    bool app_ready() const override;
    // THREADS_ACCESS_TOKEN has a value.
    bool is_connected() const override;
    // The Threads token store, THREADS_USER_ID and THREADS_ACCESS_TOKEN.
    void disconnect() override;
    ConnectResult connect() override;
};

// Never connects: blocked_reason says why.
class TikTokConnectFlow : public ConnectFlow {
public:
    using ConnectFlow::ConnectFlow;

    std::string platform() const override { return "tiktok"; }
    std::string label() const override { return "TikTok"; }
    std::optional<std::string> blocked_reason() const override;
    bool app_ready() const override { return false; }
    bool is_connected() const override { return false; }
    // Throws OAuthError with the blocked reason.
    ConnectResult connect() override;
};

// Platform key -> kind, in CONNECTOR_PLATFORMS order. build_flow throws
// std::invalid_argument for a key outside the table.
using FlowFactory = std::unique_ptr<ConnectFlow> (*)(std::shared_ptr<SharedSettings>, std::shared_ptr<SecretStore>,
                                                     std::shared_ptr<net::HttpTransport>);
const std::vector<std::pair<std::string, FlowFactory>>& FLOWS();
std::unique_ptr<ConnectFlow> build_flow(const std::string& platform, std::shared_ptr<SharedSettings> settings,
                                        std::shared_ptr<SecretStore> secrets,
                                        std::shared_ptr<net::HttpTransport> http = nullptr);

}  // namespace jestrel
