#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jestrel/core/errors.h"
#include "jestrel/core/secrets.h"
#include "jestrel/core/token_store.h"

// Sign-in support shared by the connect flows and the connectors: the loopback
// listener that catches a provider's redirect (RFC 8252) and PKCE (RFC 7636).
// The token store they share lives in core (jestrel/core/token_store.h).
namespace jestrel {

// Seconds to wait for the browser to come back.
inline constexpr int AUTH_TIMEOUT = 300;
// Listening address: IPv4 loopback only.
inline constexpr std::string_view REDIRECT_HOST = "127.0.0.1";
inline constexpr std::string_view REDIRECT_PATH = "/callback";
// The sign-in port: JESTREL_OAUTH_PORT when it holds a port number (1-65535,
// white space around it allowed), else 8723. Read at every call.
//
// A value that is set but not a port number ("abc", "0", "70000") is a mistake the
// user must hear about, not one to paper over: REDIRECT_PORT() and redirect_uri()
// still answer 8723 so that addresses shown on screen stay well-formed, but
// redirect_port_error() describes the problem and authorize() without an explicit
// port fails with that description. A blank value counts as unset.
int REDIRECT_PORT();
// The problem with JESTREL_OAUTH_PORT, as a sentence for the user naming the
// variable; nullopt when it is unset, blank or a valid port.
std::optional<std::string> redirect_port_error();

// A sign-in that did not complete; the message is meant for the user.
class OAuthError : public JestrelError {
public:
    using JestrelError::JestrelError;
};

// What one sign-in's listener caught.
struct CallbackResult {
    std::map<std::string, std::string> params;
    std::optional<std::string> error;
};

// "http://127.0.0.1:{port}/callback" ("https://" with `secure`); REDIRECT_PORT()
// when port is absent or 0.
std::string redirect_uri(std::optional<int> port = std::nullopt, bool secure = false);

// Where the https listener keeps its self-signed certificate and key (0600).
std::filesystem::path loopback_certificate_path();

// True when something accepts a TCP connection on host:port within 0.4 s.
bool port_in_use(int port, std::string_view host = REDIRECT_HOST);

// (verifier, challenge): 64 secure random bytes in base64url without padding
// (86 characters), and base64url(SHA-256(verifier)) without padding (43).
std::pair<std::string, std::string> make_pkce();
// The S256 challenge of a given verifier.
std::string pkce_challenge(std::string_view verifier);

// The callback page: UTF-8 HTML with the heading and message escaped. With
// `relay_fragment`, a script on the page sends a URL fragment (which browsers never
// send to a server) back as the query of a second request with "relayed=1", so a
// provider that answers in the fragment is caught too. The listener puts the
// script only on the page that did not complete the sign-in: on a final page it
// would turn Meta's "#_=_" suffix into a request to a listener that has already
// closed, and the browser would show an error instead of the result.
std::string _render(std::string_view heading, std::string_view message, bool relay_fragment = true);

// The query of a request target the listener received ("/callback?code=x&state=y"):
// each name with its first non-empty value, form-decoded, text that is not UTF-8
// repaired with U+FFFD; nothing after a "#". Internal: the listener's parser,
// exposed for tests and fuzzing.
std::map<std::string, std::string> _callback_params(std::string_view target);

// Query parameters in the order they go into the browser URL.
using AuthParams = std::vector<std::pair<std::string, std::string>>;

// What the user is told when no browser could be started; the address to paste
// follows on a line of its own.
inline constexpr std::string_view NO_BROWSER_MESSAGE = "could not open a browser. Paste this into one yourself:";

// Hands over the address to paste when no browser could be started. The sign-in
// goes on listening meanwhile, so the address completes it from any browser that
// reaches the listener (on a machine reached over SSH: one on the user's own
// computer, with the redirect port forwarded). Called on the thread that runs
// authorize, before it starts waiting.
using PasteAddress = std::function<void(const std::string& url)>;

// The address the browser ended on, pasted by the user, for a browser that could
// not reach the listener (its certificate refused, or a browser on another
// machine). One per sign-in: hand it to authorize in SignInOptions and call
// deliver from any thread while the sign-in waits; the address then completes
// the sign-in just as if the browser had brought it, with the same checks.
class PastedCallback {
public:
    // nullopt when the address completed the sign-in; else, for the user, why
    // it did not (not the sign-in address, no answer in it, no sign-in waiting).
    std::optional<std::string> deliver(const std::string& address);
    // deliver's answer when no sign-in is listening (yet, or any more).
    static constexpr std::string_view NOT_WAITING = "No sign-in is waiting for an address.";

    // For authorize: where delivered addresses go while it waits (empty: none).
    using Sink = std::function<std::optional<std::string>(const std::string&)>;
    void _attach(Sink sink);

private:
    std::mutex mutex_;
    Sink sink_;
};

// What the user is told before an https sign-in opens the browser.
inline constexpr std::string_view SECURE_SIGN_IN_NOTE =
    "Your browser will warn once that the connection to 127.0.0.1 is not private: the certificate is one Jestrel AI "
    "made for this computer. Choose Advanced, then Proceed to 127.0.0.1.";

struct SignInOptions {
    // An https listener with the certificate of loopback_certificate_path(), for
    // providers that refuse http redirect addresses.
    bool secure = false;
    std::shared_ptr<PastedCallback> pasted;
};

// Opens the system browser at `authorization_url` + "?" + params + redirect_uri,
// waits for the provider to send the browser back to the loopback listener and
// returns the callback's parameters with "redirect_uri" set to the address the
// listener used. Throws OAuthError (port busy, time-out, the provider's error).
// `timeout` exists for tests; the program waits AUTH_TIMEOUT.
//
// When no browser can be started, the address goes to `paste_address` (without
// one, NO_BROWSER_MESSAGE and the address are written to standard error) and the
// sign-in waits for it just as long as for a browser.
//
// `port` absent or 0 means REDIRECT_PORT(). `params` must not hold redirect_uri
// (std::invalid_argument): authorize adds it. Blocks for up to `timeout` plus a
// second, so never call it on the window thread. Only one sign-in can listen at a
// time; a second one fails at once with the port-busy message.
//
// Of the callback's query, each name keeps its first non-empty value (empty
// values are dropped first, so "code=&code=x" gives "x"), "relayed" is removed,
// and text that is not UTF-8 is repaired with U+FFFD. The first request with
// parameters other than "relayed" decides the outcome; later ones get a page but
// change nothing. The callback's parameters are never logged.
std::map<std::string, std::string> authorize(const std::string& authorization_url, const AuthParams& params,
                                             std::optional<int> port = std::nullopt,
                                             std::chrono::seconds timeout = std::chrono::seconds(AUTH_TIMEOUT),
                                             const PasteAddress& paste_address = {},
                                             const SignInOptions& options = {});

// The signature of authorize, for code that takes it as a seam.
using Authorizer =
    std::function<std::map<std::string, std::string>(const std::string&, const AuthParams&, std::optional<int>,
                                                     std::chrono::seconds, const PasteAddress&, const SignInOptions&)>;

}  // namespace jestrel
