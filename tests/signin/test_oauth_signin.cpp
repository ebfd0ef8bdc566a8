#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "jestrel/core/logging.h"
#include "jestrel/net/browser.h"
#include "jestrel/net/loopback_listener.h"
#include "jestrel/signin/oauth.h"
#include "tests/fakes/fake_server.h"
#include "tests/support/temp_home.h"

using namespace jestrel;
namespace fs = std::filesystem;
namespace jt = jestrel::testing;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

namespace {

// ---- Sockets, as a browser or another program would use them ----

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A socket bound to the port, listening or not, with or without SO_REUSEADDR;
// nullopt with errno's text when binding fails.
std::optional<std::string> hold_port(int port, bool listen, bool reuse, std::unique_ptr<Fd>& out) {
    out = std::make_unique<Fd>(::socket(AF_INET, SOCK_STREAM, 0));
    const int yes = 1;
    if (reuse) ::setsockopt(out->get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const sockaddr_in address = loopback(port);
    if (::bind(out->get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        (listen && ::listen(out->get(), 8) != 0))
        return std::string(std::strerror(errno));
    return std::nullopt;
}

// What the next sign-in needs: bind with address reuse and listen. The sign-in's
// own TIME_WAIT connections do not count as "in use".
bool port_is_free(int port) {
    std::unique_ptr<Fd> probe;
    return !hold_port(port, true, true, probe).has_value();
}

Fd connect_to(int port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in address = loopback(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        ADD_FAILURE() << "connect to " << port << ": " << std::strerror(errno);
    timeval limit{10, 0};  // a listener that never answers fails the test, not hangs it
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

void send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;  // the listener may hang up on junk before reading it all
        sent += static_cast<std::size_t>(n);
    }
}

struct RawReply {
    int status = 0;  // 0: the connection closed (or timed out) without an answer
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

RawReply read_reply(int fd) {
    std::string data;
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) data.append(buffer, static_cast<std::size_t>(n));
    RawReply reply;
    const std::size_t end = data.find("\r\n\r\n");
    if (data.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return reply;
    reply.status = std::stoi(data.substr(9, 3));
    std::size_t line = data.find("\r\n") + 2;
    while (line < end) {
        const std::size_t next = data.find("\r\n", line);
        const std::string header = data.substr(line, next - line);
        std::string name = header.substr(0, header.find(':'));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        reply.headers[name] = header.substr(header.find(':') + 2);
        line = next + 2;
    }
    reply.body = data.substr(end + 4);
    return reply;
}

RawReply http_exchange(int port, const std::string& bytes) {
    const Fd fd = connect_to(port);
    send_all(fd.get(), bytes);
    return read_reply(fd.get());
}

RawReply browser_get(int port, const std::string& target) {
    return http_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nUser-Agent: test\r\n\r\n");
}

// Every answer of the listener is a whole page with its length and type.
std::string heading_of(const RawReply& reply) {
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.headers.count("content-type") ? reply.headers.at("content-type") : "",
              "text/html; charset=utf-8");
    EXPECT_EQ(reply.headers.count("content-length") ? reply.headers.at("content-length") : "",
              std::to_string(reply.body.size()));
    std::smatch match;
    return std::regex_search(reply.body, match, std::regex("<h1>(.*)</h1>")) ? match[1].str() : "(no heading)";
}

// ---- Files and programs ----

fs::path write_script(const fs::path& path, const std::string& body) {
    jt::write_text(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    return path;
}

// Polls for a file for up to `limit`; what it holds, or nullopt.
std::optional<std::string> wait_for_file(const fs::path& path, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(path)) return jt::read_text(path);
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

std::string message_of(std::future<std::map<std::string, std::string>>& sign_in) {
    try {
        sign_in.get();
    } catch (const OAuthError& e) {
        return e.what();
    }
    return "(no error)";
}

std::string busy_text(int port) {
    return "Port " + std::to_string(port) +
           " is already in use, and that is the address your developer apps have registered (http://127.0.0.1:" +
           std::to_string(port) +
           "/callback). Close whatever is using it and try again, or set JESTREL_OAUTH_PORT to a free port and "
           "register the new address in your apps.";
}

const AuthParams SAMPLE_PARAMS = {{"response_type", "code"}, {"client_id", "client-1"}, {"state", "st-1"}};

// A sign-in on a free port whose "browser" only writes down the URL it was given:
// the test plays the browser against the real listener.
class SignInTest : public jt::TempHomeTest {
protected:
    SignInTest()
        : port(jt::closed_port()),
          url_file(scripts.path() / "url.txt"),
          browser(scripts.path() / "browser.sh"),
          browser_env("BROWSER", write_script(browser, "printf '%s' \"$1\" > '" + url_file.string() + ".part' && mv '" +
                                                           url_file.string() + ".part' '" + url_file.string() + "'")
                                     .c_str()),
          port_env("JESTREL_OAUTH_PORT", nullptr) {}

    // Starts authorize on another thread and waits until the browser has been
    // asked to open the page (so the listener is up). The URL it was given.
    std::string start(std::chrono::seconds timeout = 20s, const AuthParams& params = SAMPLE_PARAMS) {
        sign_in = std::async(std::launch::async, [this, timeout, params] {
            return authorize("http://127.0.0.1:9/authorize", params, port, timeout);
        });
        const auto url = wait_for_file(url_file);
        EXPECT_TRUE(url) << "the browser was never asked to open the page";
        return url.value_or("");
    }

    jt::TempDir scripts;
    int port;
    fs::path url_file;
    fs::path browser;
    jt::ScopedEnv browser_env;
    jt::ScopedEnv port_env;
    std::future<std::map<std::string, std::string>> sign_in;
};

// ---- Constants, PKCE and the page ----

TEST(RedirectPortTest, ReadsTheVariableAndNamesAMistake) {
    struct Row {
        const char* value;  // nullptr: unset
        int port;
        bool mistake;
    };
    for (const Row& row : {Row{nullptr, 8723, false}, Row{"9000", 9000, false}, Row{" 9000\n", 9000, false},
                           Row{"", 8723, false}, Row{"   ", 8723, false}, Row{"abc", 8723, true},
                           Row{"0", 8723, true}, Row{"65536", 8723, true}, Row{"-5", 8723, true},
                           Row{"80x", 8723, true}, Row{"+80", 8723, true}, Row{"99999999999999999999", 8723, true}}) {
        SCOPED_TRACE(row.value ? std::string("\"") + row.value + "\"" : "unset");
        const jt::ScopedEnv env("JESTREL_OAUTH_PORT", row.value);
        EXPECT_EQ(REDIRECT_PORT(), row.port);
        EXPECT_EQ(redirect_uri(), "http://127.0.0.1:" + std::to_string(row.port) + "/callback");
        EXPECT_EQ(redirect_uri(0), redirect_uri());
        EXPECT_EQ(redirect_uri(5555), "http://127.0.0.1:5555/callback");
        const auto problem = redirect_port_error();
        ASSERT_EQ(problem.has_value(), row.mistake);
        if (!row.mistake) continue;
        EXPECT_THAT(*problem, HasSubstr("JESTREL_OAUTH_PORT is set to \"" + std::string(row.value) + "\""));
        // The sign-in refuses rather than listen on a port the user did not mean.
        try {
            authorize("http://127.0.0.1:9/authorize", {}, std::nullopt, 2s);
            ADD_FAILURE() << "authorize ran";
        } catch (const OAuthError& e) {
            EXPECT_EQ(e.what(), *problem);
        }
    }
}

TEST(PkceTest, MatchesTheRfcExampleAndDrawsFreshVerifiers) {
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const auto [verifier, challenge] = make_pkce();
    EXPECT_TRUE(std::regex_match(verifier, std::regex("[A-Za-z0-9_-]{86}"))) << verifier;
    EXPECT_TRUE(std::regex_match(challenge, std::regex("[A-Za-z0-9_-]{43}"))) << challenge;
    EXPECT_EQ(challenge, pkce_challenge(verifier));
    EXPECT_NE(make_pkce().first, verifier);
}

TEST(RenderTest, EscapesTextAndWearsTheBrand) {
    const std::string page = _render("<b>Tom & \"Jerry's\"</b>", "<script>alert(1)</script> é");
    EXPECT_THAT(page, HasSubstr("<h1>&lt;b&gt;Tom &amp; &quot;Jerry&#39;s&quot;&lt;/b&gt;</h1>"));
    EXPECT_THAT(page, HasSubstr("<p>&lt;script&gt;alert(1)&lt;/script&gt; é</p>"));
    EXPECT_THAT(page, HasSubstr("<meta charset=\"utf-8\">"));
    EXPECT_THAT(page, HasSubstr("<title>Jestrel AI</title>"));
    for (const char* colour : {"#0A1A2F", "#F5F7FA", "#00C2C7", "#FFD93D", "#8A97A8"})
        EXPECT_THAT(page, HasSubstr(colour));
    EXPECT_THAT(page, HasSubstr("?relayed=1&"));
    EXPECT_THAT(_render("Connected", "done", false), Not(HasSubstr("<script")));
}

// ---- The port probe and the listener ----

TEST(CallbackParamsTest, ReadsOnlyTheQueryBeforeAnyFragment) {
    using Params = std::map<std::string, std::string>;
    const std::vector<std::pair<std::string, Params>> cases = {
        {"/callback?code=a&state=s#code=b", {{"code", "a"}, {"state", "s"}}},
        // A "?" inside the fragment used to be taken for the start of the query.
        {"/callback#frag?code=injected", {}},
        {"/cb#x?y&code=z", {}},
        {"/callback?=v&n&code=%E2%82", {{"", "v"}, {"code", "\uFFFD"}}},
    };
    for (const auto& [target, expected] : cases) EXPECT_EQ(_callback_params(target), expected) << target;
}

TEST(PortProbeTest, TrueOnlyWhenSomethingAccepts) {
    const int port = jt::closed_port();
    EXPECT_FALSE(port_in_use(port));
    std::unique_ptr<Fd> held;
    ASSERT_FALSE(hold_port(port, false, false, held));
    EXPECT_FALSE(port_in_use(port)) << "bound but not listening refuses connections";
    held.reset();
    ASSERT_FALSE(hold_port(port, true, false, held));
    EXPECT_TRUE(port_in_use(port));
    EXPECT_TRUE(port_in_use(port, "localhost"));
    EXPECT_FALSE(port_in_use(0));
}

TEST(LoopbackListenerTest, ReleasesThePortOnEveryPath) {
    const auto page = [](const net::LoopbackRequest&) { return net::LoopbackReply{200, "text/plain", "hi", {}}; };
    const int port = jt::closed_port();
    {
        net::LoopbackListener bound_only(page);
        bound_only.bind("127.0.0.1", port);
        EXPECT_FALSE(port_is_free(port));
    }
    EXPECT_TRUE(port_is_free(port)) << "a listener that never served kept its socket";

    // A stop that comes before the serving loop has begun must neither hang nor
    // leave the socket open.
    for (int round = 0; round < 20; ++round) {
        net::LoopbackListener listener(page);
        listener.bind("127.0.0.1", port);
        listener.start();
        if (round % 2 == 1) {
            EXPECT_EQ(browser_get(port, "/").body, "hi");
        }
        listener.stop();
        listener.stop();
        EXPECT_TRUE(port_is_free(port));
    }

    const int taken = jt::closed_port();
    std::unique_ptr<Fd> other;
    ASSERT_FALSE(hold_port(taken, true, false, other));
    net::LoopbackListener late(page);
    try {
        late.bind("127.0.0.1", taken);
        ADD_FAILURE() << "bound a port another socket listens on";
    } catch (const net::BindError& e) {
        EXPECT_STREQ(e.what(), "Address already in use");
    }
}

// What the listener does with well-formed, odd and hostile requests: the handler
// sees GET and HEAD only, everything else is refused without reaching it.
TEST(LoopbackListenerTest, AnswersRequestsAndRefusesWhatIsNotOne) {
    std::mutex mutex;
    std::vector<std::string> seen;  // "METHOD target" as the handler got them
    std::atomic<int> written{0};
    net::LoopbackListener listener([&](const net::LoopbackRequest& request) {
        if (request.target == "/throw") throw std::runtime_error("handler failed");
        const std::lock_guard lock(mutex);
        seen.push_back(request.method + " " + request.target);
        return net::LoopbackReply{200, "text/plain", "page " + request.target, [&written] { ++written; }};
    });
    listener.bind("127.0.0.1", 0);
    listener.start();

    struct Row {
        std::string name;
        std::string bytes;
        int status;
        std::string body;  // for 200
    };
    const std::vector<Row> rows = {
        {"plain GET", "GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\nAccept:\t*/*\r\n\r\n", 200, "page /a%20b?x=1"},
        {"HEAD gets no body", "HEAD /h HTTP/1.0\r\n\r\n", 200, ""},
        {"empty line first, bare line feeds", "\r\nGET /lf HTTP/1.1\nHost: x\n\n", 200, "page /lf"},
        {"a body is ignored", "GET /body HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'), 200,
         "page /body"},
        {"POST", "POST /cb?code=1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", 405, ""},
        {"methods are case-sensitive", "get / HTTP/1.1\r\n\r\n", 405, ""},
        {"no request line", "GARBAGE\r\n\r\n", 400, ""},
        {"no version", "GET /x\r\n\r\n", 400, ""},
        {"other version", "GET /x HTTP/2.0\r\n\r\n", 400, ""},
        {"two blanks", "GET  /x HTTP/1.1\r\n\r\n", 400, ""},
        {"blank in the target", "GET /a b HTTP/1.1\r\n\r\n", 400, ""},
        {"control in the target", "GET /a\x01z HTTP/1.1\r\n\r\n", 400, ""},
        {"header without a colon", "GET /x HTTP/1.1\r\nNo colon\r\n\r\n", 400, ""},
        {"folded header", "GET /x HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 400, ""},
        // Refused as soon as it arrives, not after waiting for a line end.
        {"TLS on the plain port", "\x16\x03\x01\x02\x05\x01\x05\x02\x03\x03", 400, ""},
        {"long target", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414, ""},
        {"large cookies", "GET /c HTTP/1.1\r\nCookie: " + std::string(20000, 'c') + "\r\nA: b\r\n\r\n", 200,
         "page /c"},
        {"huge head", "GET / HTTP/1.1\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n", 431, ""},
        {"handler throws", "GET /throw HTTP/1.1\r\n\r\n", 500, ""},
        {"still serving", "GET /last HTTP/1.1\r\n\r\n", 200, "page /last"},
    };
    int answered = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RawReply reply = http_exchange(listener.port(), row.bytes);
        EXPECT_EQ(reply.status, row.status);
        EXPECT_EQ(reply.headers["connection"], "close");
        const bool head = row.bytes.starts_with("HEAD");
        EXPECT_EQ(reply.headers["content-length"], std::to_string(head ? std::string("page /h").size() : reply.body.size()));
        if (row.status == 200) {
            EXPECT_EQ(reply.body, row.body);
            EXPECT_EQ(reply.headers["content-type"], "text/plain");
            // The client saw the end of the answer only after after_write ran.
            EXPECT_EQ(written, ++answered);
        }
        EXPECT_EQ(reply.headers.count("allow") == 1, row.status == 405);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"GET /a%20b?x=1", "HEAD /h", "GET /lf", "GET /body", "GET /c",
                                              "GET /last"}));
}

// With one connection at a time, clients that never finish a request are dropped
// unanswered, and one that hangs up before its answer still runs after_write.
TEST(LoopbackListenerTest, StrayClientsDelayButNeverBlockTheRealRequest) {
    std::promise<void> rude_written;
    net::LoopbackListener listener([&](const net::LoopbackRequest& request) {
        net::LoopbackReply reply{200, "text/plain", std::string(200000, 'x'), {}};
        if (request.target == "/rude") reply.after_write = [&rude_written] { rude_written.set_value(); };
        return reply;
    });
    listener.bind("127.0.0.1", 0);
    listener.start();
    const int port = listener.port();

    const Fd silent = connect_to(port);
    const Fd dribbler = connect_to(port);
    std::atomic<bool> done{false};
    std::thread dribbling([&] {
        send_all(dribbler.get(), "GET /dribble HTTP/1.1\r\n");
        for (int i = 0; i < 200 && !done; ++i) {
            if (::send(dribbler.get(), "X", 1, MSG_NOSIGNAL) != 1) return;
            std::this_thread::sleep_for(100ms);
        }
    });
    {
        const Fd rude = connect_to(port);
        send_all(rude.get(), "GET /rude HTTP/1.1\r\n\r\n");
    }

    const RawReply real = browser_get(port, "/real");
    done = true;
    dribbling.join();
    EXPECT_EQ(real.status, 200);
    EXPECT_EQ(real.body.size(), 200000u);
    EXPECT_EQ(read_reply(silent.get()).status, 0);
    char byte = 0;
    EXPECT_EQ(::recv(silent.get(), &byte, 1, 0), 0) << "the silent connection is still open";
    EXPECT_EQ(read_reply(dribbler.get()).status, 0);
    EXPECT_EQ(rude_written.get_future().wait_for(10s), std::future_status::ready);
}

// stop() does not wait for a client in the middle of its request, and neither
// that connection nor the port lives on in a program started meanwhile (as the
// browser is).
TEST(LoopbackListenerTest, StopEndsAConnectionInProgressAndFreesThePort) {
    net::LoopbackListener listener([](const net::LoopbackRequest&) { return net::LoopbackReply{}; });
    const int port = jt::closed_port();
    listener.bind("127.0.0.1", port);
    listener.start();
    const Fd client = connect_to(port);
    send_all(client.get(), "GET /callback?code=");
    std::this_thread::sleep_for(200ms);  // most likely taken by the listener by now; either way it must end

    // Until it runs exec, a forked child holds a copy of every descriptor; only
    // after exec must the listener's be gone. A close-on-exec pipe tells when
    // that moment has passed: its last writer closes at exec.
    int exec_pipe[2];
    ASSERT_EQ(::pipe2(exec_pipe, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(exec_pipe[1]);
    char ignored = 0;
    while (::read(exec_pipe[0], &ignored, 1) < 0 && errno == EINTR) {
    }
    ::close(exec_pipe[0]);
    listener.stop();
    EXPECT_EQ(read_reply(client.get()).status, 0);
    char byte = 0;
    const ssize_t read = ::recv(client.get(), &byte, 1, 0);
    EXPECT_TRUE(read == 0 || (read < 0 && errno == ECONNRESET)) << "the connection is still open";
    EXPECT_TRUE(port_is_free(port));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// ---- The system browser ----

TEST(BrowserTest, PassesTheUrlAsOneArgumentWithoutAShell) {
    const jt::TempDir dir;
    const fs::path seen = dir.path() / "seen.txt";
    const jt::ScopedEnv env("BROWSER", write_script(dir.path() / "b.sh", "printf '%s|%s' \"$#\" \"$1\" > '" +
                                                                            seen.string() + "'")
                                           .c_str());
    const std::string url = "http://x/a?b=1&c=$(touch " + (dir.path() / "pwned").string() + ");touch '" +
                            (dir.path() / "pwned2").string() + "' \"q\" | x";
    EXPECT_TRUE(net::open_browser(url));
    EXPECT_EQ(wait_for_file(seen).value_or(""), "1|" + url);
    EXPECT_FALSE(fs::exists(dir.path() / "pwned"));
    EXPECT_FALSE(fs::exists(dir.path() / "pwned2"));
}

TEST(BrowserTest, BrowserVariableIsAListOfCommandsSplitIntoWords) {
    using Commands = std::vector<std::vector<std::string>>;
    const std::string url = "http://h/a?x=%s&y=1";  // a "%s" in the address stays as it is
    struct Row {
        const char* browser;  // nullptr: unset
        Commands commands;
    };
    const Row rows[] = {
        {nullptr, {{"xdg-open", url}}},
        {"  ", {{"xdg-open", url}}},
        {"firefox --new-window", {{"firefox", "--new-window", url}}},
        {"w3m %s:lynx", {{"w3m", url}, {"lynx", url}}},
        {"open-it --url=%s --also %s", {{"open-it", "--url=" + url, "--also", url}}},
        {"::links -g::", {{"links", "-g", url}}},
        {"'/opt/My Browser/run' \"a b\" c\\ d", {{"/opt/My Browser/run", "a b", "c d", url}}},
        {"echo 100%% \"\\\"q\\\"\" ''", {{"echo", "100%", "\"q\"", "", url}}},
        {"broken 'quote:good", {{"good", url}}},  // an unclosed quote drops that command only
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.browser ? row.browser : "unset");
        const jt::ScopedEnv env("BROWSER", row.browser);
        EXPECT_EQ(net::browser_commands(url), row.commands);
    }
}

TEST(BrowserTest, TriesEachCommandUntilOneStarts) {
    const jt::TempDir dir;
    const fs::path seen = dir.path() / "seen.txt";
    const fs::path second = dir.path() / "second.txt";
    const std::string record = write_script(dir.path() / "rec.sh", "printf '%s\\n' \"$@\" > \"$OUT.part\" && mv \"$OUT.part\" \"$OUT\"").string();
    const std::string browser = (dir.path() / "no-such-w3m").string() + " %s:" +
                                write_script(dir.path() / "fails.sh", "exit 1").string() + ":OUT=x " + record +
                                ":env OUT=" + seen.string() + " " + record + " --new-window:env OUT=" +
                                second.string() + " " + record;
    const jt::ScopedEnv env("BROWSER", browser.c_str());
    EXPECT_TRUE(net::open_browser("http://127.0.0.1:9/a b"));
    EXPECT_EQ(wait_for_file(seen).value_or(""), "--new-window\nhttp://127.0.0.1:9/a b\n");
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(second)) << "a command after the one that started ran too";

    const jt::ScopedEnv none("BROWSER", ((dir.path() / "nothing").string() + ":" + (dir.path() / "nada").string()).c_str());
    EXPECT_FALSE(net::open_browser("http://127.0.0.1:9/"));
}

TEST(BrowserTest, ReportsWhatCouldNotStartAndReapsWhatDid) {
    const jt::TempDir dir;
    const fs::path pid_file = dir.path() / "pid";
    struct Row {
        std::string browser;
        bool started;
    };
    const std::vector<Row> rows = {
        {"/bin/true", true},
        {"  /bin/true  ", true},
        {(dir.path() / "missing-browser").string(), false},
        {write_script(dir.path() / "wrapper.sh", "exit 127").string(), false},  // its browser is missing
        {write_script(dir.path() / "no-display.sh", "exit 3").string(), false},
        {(dir.path()).string(), false},  // a folder, not a program
        {write_script(dir.path() / "slow.sh", "echo $$ > '" + pid_file.string() + "'; sleep 1").string(), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.browser);
        const jt::ScopedEnv env("BROWSER", row.browser.c_str());
        EXPECT_EQ(net::open_browser("http://127.0.0.1:9/"), row.started);
    }
    // The slow one outlived the check; once it ends it is reaped, not left a zombie.
    const auto pid = wait_for_file(pid_file);
    ASSERT_TRUE(pid);
    const fs::path proc = "/proc/" + std::to_string(std::stoi(*pid));
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (fs::exists(proc) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(fs::exists(proc)) << "the browser process was never reaped";
}

// ---- Signing in ----

TEST_F(SignInTest, CallbackShapesAndTheirPages) {
    struct Request {
        std::string target;
        std::string heading;
    };
    struct Case {
        std::string name;
        std::vector<Request> requests;
        std::map<std::string, std::string> params;  // without redirect_uri
        std::optional<std::string> error;
    };
    const std::string finishing = "Finishing sign-in...";
    const std::vector<Case> cases = {
        {"fragment relayed by the page's script",
         {{"/callback", finishing}, {"/callback?relayed=1&code=abc&state=s1", "Connected"}},
         {{"code", "abc"}, {"state", "s1"}}},
        {"icon request first, then any path",
         {{"/favicon.ico", finishing}, {"/somewhere/else?code=c2&state=s2", "Connected"}},
         {{"code", "c2"}, {"state", "s2"}}},
        {"error with an empty description",
         {{"/callback?error=access_denied&error_description=&state=s", "Sign-in failed"}},
         {},
         "access_denied"},
        {"error with a description",
         {{"/callback?error=access_denied&error_description=You+said+%3Cno%3E", "Sign-in failed"}},
         {},
         "You said <no>"},
        {"empty code dropped", {{"/callback?code=&state=s5", "Connected"}}, {{"state", "s5"}}},
        {"first non-empty value of repeated names",
         {{"/callback?code=&code=first&code=second&state=a&state=b", "Connected"}},
         {{"code", "first"}, {"state", "a"}}},
        {"relayed alone waits; decoding; no redirect_uri from outside",
         {{"/callback?relayed=1", finishing},
          {"/callback?code=x%2By+z&state=k%3Dv=w&relayed=1&redirect_uri=http%3A%2F%2Fevil&flag", "Connected"}},
         {{"code", "x+y z"}, {"state", "k=v=w"}}},
        {"bytes that are not UTF-8 repaired", {{"/callback?code=%FFab%C3", "Connected"}}, {{"code", "\uFFFDab\uFFFD"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(url_file);
        start();
        for (const Request& request : c.requests) {
            const RawReply reply = browser_get(port, request.target);
            EXPECT_EQ(heading_of(reply), request.heading) << request.target;
            // Only the page that leaves the sign-in open carries the relay script.
            EXPECT_EQ(reply.body.find("relayed=1") != std::string::npos, request.heading == finishing);
        }
        if (c.error) {
            EXPECT_EQ(message_of(sign_in), *c.error);
        } else {
            auto expected = c.params;
            expected["redirect_uri"] = "http://127.0.0.1:" + std::to_string(port) + "/callback";
            EXPECT_EQ(sign_in.get(), expected);
        }
        EXPECT_TRUE(port_is_free(port)) << "the listener still holds the port";
        EXPECT_FALSE(port_in_use(port));
    }
}

TEST_F(SignInTest, HostileTrafficNeitherEndsNorBlocksTheSignIn) {
    // Should the listener write to a connection that the hang-ups below closed
    // without MSG_NOSIGNAL, the default action makes the resulting SIGPIPE end
    // this test instead of passing unnoticed.
    struct sigaction default_action {}, previous{};
    default_action.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &default_action, &previous);

    start();
    const Fd silent = connect_to(port);  // connects first and never says a word

    EXPECT_EQ(http_exchange(port, "GARBAGE\r\n\r\n").status, 400);
    EXPECT_EQ(http_exchange(port, "GET /callback?code=" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n").status, 414);
    EXPECT_NE(http_exchange(port, "POST /callback?code=posted HTTP/1.1\r\nContent-Length: 0\r\n\r\n").status, 200);
    const RawReply head = http_exchange(port, "HEAD /callback?code=head HTTP/1.1\r\n\r\n");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    for (int i = 0; i < 5; ++i) {  // ask for a page and hang up before it comes
        const Fd rude = connect_to(port);
        send_all(rude.get(), "GET /favicon.ico HTTP/1.1\r\n\r\n");
    }

    EXPECT_EQ(heading_of(browser_get(port, "/callback?code=real&state=st-1")), "Connected");
    const auto params = sign_in.get();
    EXPECT_EQ(params.at("code"), "real");
    ::sigaction(SIGPIPE, &previous, nullptr);
}

TEST_F(SignInTest, BusyPortFailsAtOnceWithoutABrowser) {
    // Another program listens on the port.
    int ready[2], hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t other = ::fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        ::close(hold[1]);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const sockaddr_in address = loopback(port);
        char byte = (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd, 4) == 0)
                        ? 'y'
                        : 'n';
        (void)::write(ready[1], &byte, 1);
        (void)::read(hold[0], &byte, 1);  // until the test closes its end
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');

    try {
        authorize("http://127.0.0.1:9/authorize", SAMPLE_PARAMS, port, 2s);
        ADD_FAILURE() << "signed in on a taken port";
    } catch (const OAuthError& e) {
        EXPECT_EQ(e.what(), busy_text(port));
    }
    ::close(hold[1]);
    ::close(ready[0]);
    ::waitpid(other, nullptr, 0);

    // A socket bound without listening refuses connections, so only the bind fails.
    {
        std::unique_ptr<Fd> bound;
        ASSERT_FALSE(hold_port(port, false, false, bound));
        try {
            authorize("http://127.0.0.1:9/authorize", SAMPLE_PARAMS, port, 2s);
            ADD_FAILURE() << "signed in on a taken port";
        } catch (const OAuthError& e) {
            EXPECT_EQ(e.what(), busy_text(port) + " (Address already in use)");
        }
    }
    EXPECT_FALSE(fs::exists(url_file)) << "a browser was opened";

    // A second sign-in while the first one listens.
    start();
    try {
        authorize("http://127.0.0.1:9/authorize", SAMPLE_PARAMS, port, 2s);
        ADD_FAILURE() << "two sign-ins at once";
    } catch (const OAuthError& e) {
        EXPECT_EQ(e.what(), busy_text(port));
    }
    EXPECT_EQ(heading_of(browser_get(port, "/callback?code=first")), "Connected");
    EXPECT_EQ(sign_in.get().at("code"), "first");
}

// Without a browser the address is handed out and the listener stays up, so
// another program that opens it (here curl, as a browser elsewhere would through
// a forwarded port) completes the sign-in.
TEST_F(SignInTest, NoBrowserHandsOutTheAddressAndKeepsListening) {
    ASSERT_TRUE(fs::exists("/usr/bin/curl")) << "this test needs curl: run scripts/install-deps";
    jt::FakeService provider;
    provider.on("GET", "/authorize", [](const jt::RecordedRequest& r) {
        jt::Reply reply = jt::Reply::text(302, "");
        reply.headers = {{"Location", r.param("redirect_uri").value_or("") + "?code=pasted&state=back-1"}};
        return reply;
    });
    const AuthParams params = {
        {"client_id", "my app"}, {"scope", "tweet.read users.read"}, {"state", "a+b/c?d=é~_.-"}};
    const std::string expected_url = provider.url("/authorize") +
                                     "?client_id=my+app&scope=tweet.read+users.read&state=a%2Bb%2Fc%3Fd%3D%C3%A9~_.-"
                                     "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                                     std::to_string(port) + "%2Fcallback";
    for (const std::string& missing :
         {(scripts.path() / "no-such-browser").string(), write_script(scripts.path() / "w.sh", "exit 127").string()}) {
        SCOPED_TRACE(missing);
        const jt::ScopedEnv env("BROWSER", missing.c_str());
        std::promise<std::string> shown;
        auto address = shown.get_future();
        sign_in = std::async(std::launch::async, [&] {
            return authorize(provider.url("/authorize"), params, port, 20s,
                             [&shown](const std::string& url) { shown.set_value(url); });
        });
        ASSERT_EQ(address.wait_for(20s), std::future_status::ready);
        const std::string url = address.get();
        EXPECT_EQ(url, expected_url);

        const std::string fetch = "curl --silent --show-error --location --noproxy '*' --max-time 10 "
                                  "--output /dev/null '" + url + "'";
        EXPECT_EQ(std::system(fetch.c_str()), 0) << fetch;
        const auto result = sign_in.get();
        EXPECT_EQ(result.at("code"), "pasted");
        EXPECT_EQ(result.at("state"), "back-1");
        EXPECT_TRUE(port_is_free(port));
    }

    // Nobody opens it: the sign-in ends at its time limit like any other.
    const jt::ScopedEnv env("BROWSER", (scripts.path() / "no-such-browser").c_str());
    sign_in = std::async(std::launch::async,
                         [&] { return authorize(provider.url("/authorize"), params, port, 2s, [](const std::string&) {}); });
    EXPECT_EQ(message_of(sign_in), "timed out waiting for you to authorize in the browser");
    EXPECT_TRUE(port_is_free(port));
}

TEST_F(SignInTest, TimesOutAndFreesThePort) {
    start(2s);
    EXPECT_EQ(message_of(sign_in), "timed out waiting for you to authorize in the browser");
    EXPECT_TRUE(port_is_free(port));
    EXPECT_FALSE(port_in_use(port));
}

TEST_F(SignInTest, LogsTheProviderHostAndNeverTheCallback) {
    logging::configure_logging_to(home() / "jestrel.log");
    const std::string url = start(20s, {{"response_type", "code"}, {"state", "STATE-456"}});
    EXPECT_EQ(url,
              "http://127.0.0.1:9/authorize?response_type=code&state=STATE-456"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A" + std::to_string(port) + "%2Fcallback");
    browser_get(port, "/callback?code=SECRETCODE-123&state=STATE-456");
    EXPECT_EQ(sign_in.get().at("code"), "SECRETCODE-123");
    logging::reset_logging_for_testing();

    const std::string log = jt::read_text(home() / "jestrel.log");
    EXPECT_THAT(log, HasSubstr(" INFO opening browser for 127.0.0.1\n"));
    EXPECT_THAT(log, Not(HasSubstr("SECRETCODE")));
    EXPECT_THAT(log, Not(HasSubstr("STATE-456")));
}

// ---- With a real browser ----

// Headless Chromium against a loopback provider whose consent page sends the
// browser straight back, with the answer in the query, in the fragment, or in the
// query with Meta's "#_=_" after it.
TEST_F(SignInTest, HeadlessChromiumCompletesEveryCallbackShape) {
    ASSERT_TRUE(fs::exists("/usr/bin/chromium"))
        << "this test needs headless Chromium (Debian package chromium): run scripts/install-deps";
    const fs::path wrapper = fs::path(JESTREL_TEST_SUPPORT_DIR) / "headless-chromium.sh";
    ASSERT_TRUE(fs::exists(wrapper)) << wrapper;
    const jt::ScopedEnv env("BROWSER", wrapper.c_str());

    struct Shape {
        std::string name;
        std::string before;  // put between redirect_uri and "code=..."
        std::string after;
    };
    for (const Shape& shape : {Shape{"query", "?", ""}, Shape{"fragment", "#", ""}, Shape{"meta", "?", "#_=_"}}) {
        SCOPED_TRACE(shape.name);
        const fs::path dom = scripts.path() / (shape.name + ".html");
        const jt::ScopedEnv dom_env("JESTREL_TEST_DOM_FILE", dom.c_str());
        jt::FakeService provider;
        provider.on("GET", "/authorize", [&](const jt::RecordedRequest& r) {
            jt::Reply reply = jt::Reply::text(302, "");
            reply.headers = {{"Location", r.param("redirect_uri").value_or("") + shape.before + "code=cd-" +
                                              shape.name + "&state=" + r.param("state").value_or("") + shape.after}};
            return reply;
        });
        const auto [verifier, challenge] = make_pkce();
        const auto params = authorize(provider.url("/authorize"),
                                      {{"response_type", "code"},
                                       {"state", "st-" + shape.name},
                                       {"code_challenge", challenge},
                                       {"code_challenge_method", "S256"}},
                                      port, 60s);
        EXPECT_EQ(params.at("code"), "cd-" + shape.name);
        EXPECT_EQ(params.at("state"), "st-" + shape.name);
        EXPECT_EQ(provider.requests_to("GET", "/authorize").at(0).param("code_challenge"), challenge);
        EXPECT_TRUE(port_is_free(port));

        // What the user is left looking at.
        const auto page = wait_for_file(dom, 60s);
        ASSERT_TRUE(page) << "Chromium did not finish";
        EXPECT_THAT(*page, HasSubstr("<h1>Connected</h1>"))
            << *page << "\n" << jt::read_text(dom.string() + ".stderr");
    }
}

}  // namespace

// ---- The https listener and pasted addresses ----

namespace {

// A TLS client that trusts only the certificate the sign-in made, and checks
// that it names 127.0.0.1: what a browser would accept once told to.
httplib::Result trusted_get(int port, const std::string& target) {
    httplib::SSLClient client("127.0.0.1", port);
    client.set_ca_cert_path(loopback_certificate_path().string());
    client.enable_server_certificate_verification(true);
    client.set_connection_timeout(5, 0);
    client.set_read_timeout(5, 0);
    return client.Get(target);
}

TEST_F(SignInTest, HttpsSignInPresentsACertificateMadeOnceForThisComputer) {
    const fs::path certificate = loopback_certificate_path();
    std::string first_certificate;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        fs::remove(url_file);
        sign_in = std::async(std::launch::async, [this] {
            return authorize("http://127.0.0.1:9/authorize", SAMPLE_PARAMS, port, 20s, {},
                             SignInOptions{.secure = true});
        });
        const auto url = wait_for_file(url_file);
        ASSERT_TRUE(url);
        EXPECT_THAT(*url, HasSubstr("redirect_uri=https%3A%2F%2F127.0.0.1%3A" + std::to_string(port) + "%2Fcallback"));

        // Plain http gets no page from it, and does not end the sign-in.
        EXPECT_EQ(browser_get(port, "/callback?code=plain&state=s").status, 0);
        const auto reply = trusted_get(port, "/callback?code=c-" + std::to_string(round) + "&state=st-1");
        ASSERT_TRUE(reply) << httplib::to_string(reply.error());
        EXPECT_EQ(reply->status, 200);
        EXPECT_THAT(reply->body, HasSubstr("<h1>Connected</h1>"));
        const auto result = sign_in.get();
        EXPECT_EQ(result.at("code"), "c-" + std::to_string(round));
        EXPECT_EQ(result.at("redirect_uri"), "https://127.0.0.1:" + std::to_string(port) + "/callback");
        EXPECT_TRUE(port_is_free(port));

        // Kept privately, and the same certificate the next time: the browser's
        // one exception for it keeps working.
        EXPECT_EQ(fs::status(certificate).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        if (round == 0) first_certificate = jt::read_text(certificate);
        else EXPECT_EQ(jt::read_text(certificate), first_certificate);
    }

    // A damaged file is replaced by a new certificate, not a failed sign-in.
    jt::write_text(certificate, "-----BEGIN CERTIFICATE-----\nbroken\n");
    fs::remove(url_file);
    sign_in = std::async(std::launch::async, [this] {
        return authorize("http://127.0.0.1:9/authorize", SAMPLE_PARAMS, port, 20s, {}, SignInOptions{.secure = true});
    });
    ASSERT_TRUE(wait_for_file(url_file));
    const auto reply = trusted_get(port, "/callback?code=c-2&state=st-1");
    ASSERT_TRUE(reply) << httplib::to_string(reply.error());
    EXPECT_EQ(sign_in.get().at("code"), "c-2");
    EXPECT_NE(jt::read_text(certificate), first_certificate);
}

TEST_F(SignInTest, PastedAddressCompletesTheSignInWithTheSameChecks) {
    auto pasted = std::make_shared<PastedCallback>();
    EXPECT_EQ(pasted->deliver("https://127.0.0.1:1/callback?code=x"), std::string(PastedCallback::NOT_WAITING));
    sign_in = std::async(std::launch::async, [this, pasted] {
        return authorize("http://127.0.0.1:9/authorize", SAMPLE_PARAMS, port, 20s, {},
                         SignInOptions{.secure = true, .pasted = pasted});
    });
    ASSERT_TRUE(wait_for_file(url_file));
    const std::string redirect = "https://127.0.0.1:" + std::to_string(port) + "/callback";
    struct Refused {
        std::string address;
        std::string says;
    };
    const std::vector<Refused> refused = {
        {"not an address", "That is not the sign-in address"},
        {"http://127.0.0.1:" + std::to_string(port) + "/callback?code=x&state=y", "That is not the sign-in address"},
        {redirect + "extra?code=x", "That is not the sign-in address"},
        {redirect, "carries no answer"},
        {redirect + "?relayed=1", "carries no answer"},
    };
    for (const Refused& row : refused) {
        SCOPED_TRACE(row.address);
        const auto answer = pasted->deliver(row.address);
        ASSERT_TRUE(answer);
        EXPECT_THAT(*answer, HasSubstr(row.says));
    }
    // What the address bar shows after Meta's redirect, "#_" and blanks included.
    EXPECT_EQ(pasted->deliver("  " + redirect + "?code=AQBx-pasted&state=st-1#_\n"), std::nullopt);
    const auto result = sign_in.get();
    EXPECT_EQ(result.at("code"), "AQBx-pasted");
    EXPECT_EQ(result.at("redirect_uri"), redirect);
    EXPECT_TRUE(port_is_free(port));
    EXPECT_EQ(pasted->deliver(redirect + "?code=late&state=st-1"), std::string(PastedCallback::NOT_WAITING));

    // The provider's refusal arrives the same way.
    fs::remove(url_file);
    sign_in = std::async(std::launch::async, [this, pasted] {
        return authorize("http://127.0.0.1:9/authorize", SAMPLE_PARAMS, port, 20s, {},
                         SignInOptions{.secure = true, .pasted = pasted});
    });
    ASSERT_TRUE(wait_for_file(url_file));
    EXPECT_EQ(pasted->deliver(redirect + "?error=access_denied&error_description=Permissions+error"), std::nullopt);
    EXPECT_EQ(message_of(sign_in), "Permissions error");
}

// A real browser over the https listener: Chromium, told to accept the
// certificate as a user does once, follows Meta's "#_=_" redirect to the end.
TEST_F(SignInTest, HeadlessChromiumCompletesAnHttpsSignIn) {
    ASSERT_TRUE(fs::exists("/usr/bin/chromium"))
        << "this test needs headless Chromium (Debian package chromium): run scripts/install-deps";
    const fs::path wrapper = fs::path(JESTREL_TEST_SUPPORT_DIR) / "headless-chromium.sh";
    const jt::ScopedEnv env("BROWSER", wrapper.c_str());
    const jt::ScopedEnv args("JESTREL_TEST_CHROMIUM_ARGS", "--ignore-certificate-errors");
    const fs::path dom = scripts.path() / "https.html";
    const jt::ScopedEnv dom_env("JESTREL_TEST_DOM_FILE", dom.c_str());
    jt::FakeService provider;
    provider.on("GET", "/authorize", [](const jt::RecordedRequest& r) {
        jt::Reply reply = jt::Reply::text(302, "");
        reply.headers = {{"Location", r.param("redirect_uri").value_or("") + "?code=cd-https&state=" +
                                          r.param("state").value_or("") + "#_=_"}};
        return reply;
    });
    const auto params = authorize(provider.url("/authorize"), {{"response_type", "code"}, {"state", "st-https"}},
                                  port, 60s, {}, SignInOptions{.secure = true});
    EXPECT_EQ(params.at("code"), "cd-https");
    EXPECT_EQ(params.at("redirect_uri"), "https://127.0.0.1:" + std::to_string(port) + "/callback");
    const auto page = wait_for_file(dom, 60s);
    ASSERT_TRUE(page) << "Chromium did not finish";
    EXPECT_THAT(*page, HasSubstr("<h1>Connected</h1>")) << *page << "\n" << jt::read_text(dom.string() + ".stderr");
}

}  // namespace
