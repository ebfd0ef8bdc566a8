#include "jestrel/signin/oauth.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QRandomGenerator>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "jestrel/core/branding.h"
#include "jestrel/core/config.h"
#include "jestrel/core/logging.h"
#include "jestrel/net/browser.h"
#include "jestrel/net/http_client.h"
#include "jestrel/net/loopback_listener.h"
#include "jestrel/net/tls.h"
#include "jestrel/core/text.h"

namespace jestrel {

// ---- Loopback sign-in ----

namespace {

constexpr int DEFAULT_REDIRECT_PORT = 8723;
constexpr auto PROBE_TIMEOUT = std::chrono::milliseconds(400);
constexpr const char* PORT_VARIABLE = "JESTREL_OAUTH_PORT";

std::string_view trim_ascii(std::string_view s) {
    constexpr std::string_view BLANKS = " \t\r\n\v\f";
    const auto first = s.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(BLANKS) - first + 1);
}

struct PortSetting {
    int port = DEFAULT_REDIRECT_PORT;
    std::optional<std::string> error;
};

PortSetting read_port_setting() {
    const char* raw = std::getenv(PORT_VARIABLE);
    if (raw == nullptr) return {};
    const std::string_view value = trim_ascii(raw);
    if (value.empty()) return {};
    int port = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    const bool digits_only = value.find_first_not_of("0123456789") == std::string_view::npos;
    if (digits_only && ec == std::errc() && end == value.data() + value.size() && port >= 1 && port <= 65535)
        return {port, std::nullopt};
    const std::string shown = text::first_code_points(text::drop_invalid_utf8(raw), 40);
    return {DEFAULT_REDIRECT_PORT, std::string(PORT_VARIABLE) + " is set to \"" + shown +
                                       "\", which is not a port number from 1 to 65535. Correct it or remove it, "
                                       "and register the matching address in your developer apps."};
}

std::string busy_message(int port) {
    return "Port " + std::to_string(port) +
           " is already in use, and that is the address your developer apps have registered (" +
           redirect_uri(port) +
           "). Close whatever is using it and try again, or set JESTREL_OAUTH_PORT to a free port and register "
           "the new address in your apps.";
}

std::string base64url(const unsigned char* data, std::size_t size) {
    static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((size * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const unsigned v = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8) | data[i + 2];
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
        out += ALPHABET[v & 63];
    }
    if (size - i == 1) {
        const unsigned v = unsigned(data[i]) << 16;
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
    } else if (size - i == 2) {
        const unsigned v = (unsigned(data[i]) << 16) | (unsigned(data[i + 1]) << 8);
        out += ALPHABET[(v >> 18) & 63];
        out += ALPHABET[(v >> 12) & 63];
        out += ALPHABET[(v >> 6) & 63];
    }
    return out;
}

std::string html_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// A form-encoded text as UTF-8 (the odd invalid byte becomes U+FFFD).
std::string decoded(std::string_view text) { return net::decode_utf8_lossy(net::form_decode(text)); }

}  // namespace

std::map<std::string, std::string> _callback_params(std::string_view target) {
    std::map<std::string, std::string> params;
    // The fragment goes first: a "?" after a "#" is part of the fragment, not a query.
    target = target.substr(0, target.find('#'));
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos) return params;
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos) continue;  // no value at all
        std::string value = decoded(pair.substr(eq + 1));
        if (value.empty()) continue;
        params.emplace(decoded(pair.substr(0, eq)), std::move(value));  // keeps the first
    }
    return params;
}

namespace {

// What one sign-in's listener and its waiting caller share.
struct SignIn {
    std::mutex mutex;
    std::condition_variable completed;
    bool decided = false;  // a request carried the outcome (set by the handler)
    bool done = false;     // ...and its answer has been written (the completion signal)
    CallbackResult result;
};

net::LoopbackReply answer_callback(const std::shared_ptr<SignIn>& sign_in, const net::LoopbackRequest& request) {
    static constexpr const char* HTML = "text/html; charset=utf-8";
    std::map<std::string, std::string> params = _callback_params(request.target);
    if (params.empty() || (params.size() == 1 && params.count("relayed") == 1))
        return {200, HTML, _render("Finishing sign-in...", "One moment.", true), {}};

    params.erase("relayed");
    CallbackResult outcome;
    std::string page;
    if (const auto error = params.find("error"); error != params.end()) {
        const auto description = params.find("error_description");
        outcome.error = description != params.end() ? description->second : error->second;
        page = _render("Sign-in failed", *outcome.error, false);
    } else {
        outcome.params = std::move(params);
        page = _render("Connected", "You can close this tab and go back to " + std::string(brand::APP_NAME) + ".",
                       false);
    }

    // A HEAD request gets the same headers but decides nothing: only a page the
    // browser actually loads may complete the sign-in.
    bool decides = false;
    if (request.method == "GET") {
        const std::lock_guard lock(sign_in->mutex);
        if (!sign_in->decided) {
            sign_in->decided = true;
            sign_in->result = std::move(outcome);
            decides = true;
        }
    }
    net::LoopbackReply reply{200, HTML, std::move(page), {}};
    if (decides) {
        // Signalled only once the page is written, so the caller never stops the
        // listener under the browser's feet.
        reply.after_write = [sign_in] {
            {
                const std::lock_guard lock(sign_in->mutex);
                sign_in->done = true;
            }
            sign_in->completed.notify_all();
        };
    }
    return reply;
}

// A pasted address handled as the listener handles the browser's request, once
// it is known to be an address of this sign-in's listener.
std::optional<std::string> take_pasted(const std::shared_ptr<SignIn>& sign_in, const std::string& redirect,
                                       std::string_view pasted) {
    const std::string address(trim_ascii(pasted));
    if (address.rfind(redirect, 0) != 0 ||
        (address.size() > redirect.size() && address[redirect.size()] != '?' && address[redirect.size()] != '#'))
        return "That is not the sign-in address - paste the whole address from the browser's address bar; it "
               "starts with " + redirect;
    const std::string target = address.substr(address.find(REDIRECT_PATH, redirect.find("//") + 2));
    const std::map<std::string, std::string> params = _callback_params(target);
    if (params.empty() || (params.size() == 1 && params.count("relayed") == 1))
        return "That address carries no answer from the sign-in page - paste the address the browser shows after "
               "you authorized.";
    const net::LoopbackReply reply = answer_callback(sign_in, net::LoopbackRequest{"GET", target});
    if (!reply.after_write) return "The sign-in has already been answered.";
    reply.after_write();
    return std::nullopt;
}

std::string authorization_host(const std::string& url) {
    if (const auto parts = net::parse_url(url)) return parts->host;
    return "(not an http address)";
}

}  // namespace

int REDIRECT_PORT() { return read_port_setting().port; }

std::optional<std::string> redirect_port_error() { return read_port_setting().error; }

std::string redirect_uri(std::optional<int> port, bool secure) {
    const int chosen = port && *port != 0 ? *port : REDIRECT_PORT();
    return std::string(secure ? "https://" : "http://") + std::string(REDIRECT_HOST) + ":" + std::to_string(chosen) +
           std::string(REDIRECT_PATH);
}

std::filesystem::path loopback_certificate_path() { return app_paths().APP_DIR / "loopback-tls.pem"; }

std::optional<std::string> PastedCallback::deliver(const std::string& address) {
    const std::lock_guard lock(mutex_);
    if (!sink_) return std::string(NOT_WAITING);
    return sink_(address);
}

void PastedCallback::_attach(Sink sink) {
    const std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

bool port_in_use(int port, std::string_view host) {
    if (port < 1 || port > 65535) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const std::string host_text(host);
    if (::inet_pton(AF_INET, host_text.c_str(), &address.sin_addr) != 1) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(host_text.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
        address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
        ::freeaddrinfo(found);
    }

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const std::unique_ptr<const int, void (*)(const int*)> closer(&fd, [](const int* p) { ::close(*p); });

    bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (!connected) {
        if (errno != EINPROGRESS) return false;
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + PROBE_TIMEOUT;
        pollfd waiting{fd, POLLOUT, 0};
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
            if (ready > 0) break;
            if (ready == 0 || errno != EINTR) return false;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
        connected = true;
    }

    // With nobody listening, a loopback connect can meet itself (TCP simultaneous
    // open) when the kernel picks the target port as the source port: not a server.
    sockaddr_in local{};
    socklen_t local_length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) == 0 &&
        local.sin_port == address.sin_port && local.sin_addr.s_addr == address.sin_addr.s_addr)
        return false;
    return connected;
}

std::string pkce_challenge(std::string_view verifier) {
    const QByteArray digest = QCryptographicHash::hash(
        QByteArrayView(verifier.data(), qsizetype(verifier.size())), QCryptographicHash::Sha256);
    return base64url(reinterpret_cast<const unsigned char*>(digest.constData()), std::size_t(digest.size()));
}

std::pair<std::string, std::string> make_pkce() {
    // 64 bytes from the kernel's secure source (getrandom) make an 86-character
    // verifier, within the 43 to 128 that PKCE allows.
    quint32 words[16];
    QRandomGenerator::system()->fillRange(words);
    std::string verifier = base64url(reinterpret_cast<const unsigned char*>(words), sizeof words);
    std::string challenge = pkce_challenge(verifier);
    return {std::move(verifier), std::move(challenge)};
}

std::string _render(std::string_view heading, std::string_view message, bool relay_fragment) {
    // Browsers never send the fragment; when a provider answers there, move it
    // into the query and load the page again. "relayed" stops a second relay.
    static constexpr std::string_view RELAY_SCRIPT =
        "<script>\n"
        "(function () {\n"
        "  var hash = window.location.hash;\n"
        "  if (hash.length > 1 && window.location.search.indexOf(\"relayed\") === -1) {\n"
        "    window.location.replace(window.location.pathname + \"?relayed=1&\" + hash.substring(1));\n"
        "  }\n"
        "})();\n"
        "</script>\n";

    std::string page;
    page.reserve(1500 + heading.size() + message.size());
    page += "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>";
    page += html_escape(brand::APP_NAME);
    page += "</title>\n";
    if (relay_fragment) page += RELAY_SCRIPT;
    page += "<style>\n";
    page += "html, body { margin: 0; padding: 0; }\n";
    page += "body { background: " + std::string(brand::MIDNIGHT_NAVY) + "; color: " + std::string(brand::SOFT_WHITE) +
            "; font-family: Segoe UI,Helvetica,Arial,sans-serif; display: flex; align-items: center;"
            " justify-content: center; height: 100vh; }\n";
    page += ".card { text-align: center; border: 2px solid " + std::string(brand::ELECTRIC_TEAL) +
            "; border-radius: 18px; padding: 48px 64px; }\n";
    page += "h1 { color: " + std::string(brand::NEON_YELLOW) + "; font-size: 26px; margin: 0 0 12px 0; }\n";
    page += "p { color: #8A97A8; margin: 0; }\n";
    page += "</style>\n</head>\n<body>\n<div class=\"card\">\n<h1>";
    page += html_escape(heading);
    page += "</h1>\n<p>";
    page += html_escape(message);
    page += "</p>\n</div>\n</body>\n</html>\n";
    return page;
}

std::map<std::string, std::string> authorize(const std::string& authorization_url, const AuthParams& params,
                                             std::optional<int> port, std::chrono::seconds timeout,
                                             const PasteAddress& paste_address, const SignInOptions& options) {
    for (const auto& [name, value] : params)
        if (name == "redirect_uri") throw std::invalid_argument("authorize adds redirect_uri itself");

    int chosen = 0;
    if (port && *port != 0) {
        if (*port < 1 || *port > 65535) throw std::invalid_argument("sign-in port out of range");
        chosen = *port;
    } else {
        const PortSetting setting = read_port_setting();
        if (setting.error) throw OAuthError(*setting.error);
        chosen = setting.port;
    }
    const std::string busy = busy_message(chosen);

    // Connecting, not binding, is the test: binding with address reuse can succeed
    // next to another program's listener, and then the callback would go there.
    if (port_in_use(chosen)) throw OAuthError(busy);

    auto sign_in = std::make_shared<SignIn>();
    // Declared before anything that can throw below: its destructor stops the
    // serving thread and closes the socket on every way out.
    net::LoopbackListener listener(
        [sign_in](const net::LoopbackRequest& request) { return answer_callback(sign_in, request); });
    try {
        listener.bind(std::string(REDIRECT_HOST), chosen);
    } catch (const net::BindError& e) {
        throw OAuthError(busy + " (" + e.what() + ")");
    }
    if (options.secure) {
        try {
            _ensure_dirs();
            listener.use_tls(net::TlsServerContext::for_loopback(loopback_certificate_path()));
        } catch (const std::exception& e) {
            throw OAuthError(std::string("Could not set up the https address for the sign-in: ") + e.what());
        }
    }
    const std::string redirect = redirect_uri(listener.port(), options.secure);
    listener.start();
    // Detached on every way out, so a late paste finds no sign-in rather than a dead one.
    struct Detach {
        PastedCallback* pasted;
        ~Detach() {
            if (pasted) pasted->_attach({});
        }
    } detach{options.pasted.get()};
    if (options.pasted)
        options.pasted->_attach([sign_in, redirect](const std::string& address) {
            return take_pasted(sign_in, redirect, address);
        });

    AuthParams query = params;
    query.emplace_back("redirect_uri", redirect);
    const char separator = authorization_url.find('?') == std::string::npos ? '?' : '&';
    const std::string url = authorization_url + separator + net::encode_form_fields(query);

    logging::info("opening browser for %s", authorization_host(authorization_url));
    if (!net::open_browser(url)) {
        // Failing here would close the listener under the address we show, so
        // it could never complete: keep listening for whoever pastes it.
        logging::info("no browser could be started; waiting for the address to be opened by hand");
        if (paste_address) {
            paste_address(url);
        } else {
            std::cerr << NO_BROWSER_MESSAGE << "\n" << url << std::endl;
        }
    }

    using Clock = std::chrono::steady_clock;
    const auto opened = Clock::now();
    {
        std::unique_lock lock(sign_in->mutex);
        while (!sign_in->completed.wait_for(lock, std::chrono::seconds(1), [&] { return sign_in->done; })) {
            if (Clock::now() - opened > timeout)
                throw OAuthError("timed out waiting for you to authorize in the browser");
        }
    }
    listener.stop();

    CallbackResult result;
    {
        const std::lock_guard lock(sign_in->mutex);
        result = std::move(sign_in->result);
    }
    if (result.error) throw OAuthError(*result.error);
    result.params["redirect_uri"] = redirect;
    return result.params;
}

}  // namespace jestrel
