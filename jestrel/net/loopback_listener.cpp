#include "jestrel/net/loopback_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

// A small HTTP/1.1 server of our own instead of a library: it answers a handful
// of requests from the user's browser during a sign-in, and a general-purpose
// server library (with its TLS and compression dependencies) would be loaded at
// the start of every command for it.
namespace jestrel::net {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// With one connection at a time, a client that connects and sends nothing holds
// every other request back until this runs out. One second is plenty for a
// browser on the same machine, and short enough that a stray preconnect or port
// probe barely delays the real callback.
constexpr auto FIRST_BYTE_TIMEOUT = 1s;
// Once a request has begun, the rest of its head must follow within this, so a
// client cannot hold the listener by dribbling a byte now and then.
constexpr auto REST_OF_HEAD_TIMEOUT = 1s;
constexpr auto WRITE_TIMEOUT = 2s;
// After answering, what the client still sends (an ignored body) is read and
// dropped for a moment before closing: closing with unread bytes makes the system
// reset the connection, which can destroy the answer before the client reads it.
constexpr auto LINGER_TIMEOUT = 500ms;
constexpr std::size_t LINGER_MAX_BYTES = 64 * 1024;

// ---- Parsing a request head ----

bool is_token_char(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// Anything visible, including bytes of UTF-8 sent unencoded; no blanks or controls.
bool is_target_char(unsigned char c) { return c > 0x20 && c != 0x7F; }

bool all_of(std::string_view text, bool (*allowed)(unsigned char)) {
    return std::all_of(text.begin(), text.end(), [allowed](char c) { return allowed(static_cast<unsigned char>(c)); });
}

// Checks a request line "METHOD SP target SP HTTP/1.x" without its line end. With
// `whole` false it is the start of a line whose end has not arrived yet: true
// while some continuation could still make it valid, so junk is refused at once.
bool check_request_line(std::string_view line, bool whole) {
    if (!whole && line.ends_with('\r')) line.remove_suffix(1);  // its "\n" may be next
    const std::size_t first_blank = line.find(' ');
    const std::string_view method = line.substr(0, first_blank);
    if (!all_of(method, is_token_char)) return false;
    if (first_blank == std::string_view::npos) return !whole;
    if (method.empty()) return false;

    const std::size_t target_start = first_blank + 1;
    const std::size_t second_blank = line.find(' ', target_start);
    const std::string_view target = line.substr(target_start, second_blank - std::min(second_blank, target_start));
    if (!all_of(target, is_target_char)) return false;
    if (second_blank == std::string_view::npos) return !whole;
    if (target.empty()) return false;

    static constexpr std::string_view VERSION = "HTTP/1.";
    const std::string_view version = line.substr(second_blank + 1);
    const std::size_t compared = std::min(version.size(), VERSION.size());
    if (version.size() > VERSION.size() + 1 || version.substr(0, compared) != VERSION.substr(0, compared)) return false;
    if (version.size() == VERSION.size() + 1) return version.back() >= '0' && version.back() <= '9';
    return !whole;
}

// "Name: value"; the value may hold tabs and bytes above ASCII, but no controls.
// A line that begins with a blank (an obsolete continuation) fails on its name.
bool is_valid_header_line(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos || !all_of(line.substr(0, colon), is_token_char)) return false;
    return all_of(line.substr(colon + 1), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); });
}

// The next line from `from`, without "\n" or "\r\n"; nullopt when its end has not
// arrived. `next` is set to where the following line starts.
std::optional<std::string_view> next_line(std::string_view data, std::size_t from, std::size_t& next) {
    const std::size_t end = data.find('\n', from);
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = data.substr(from, end - from);
    if (line.ends_with('\r')) line.remove_suffix(1);
    next = end + 1;
    return line;
}

// ---- Answers ----

std::string_view reason_phrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "";  // the reason phrase is optional; the blank before it is not
    }
}

LoopbackReply error_reply(int status) {
    return LoopbackReply{status, "text/plain; charset=utf-8", std::string(reason_phrase(status)) + "\n", {}};
}

std::string format_reply(const LoopbackReply& reply, bool with_body) {
    const int status = reply.status >= 100 && reply.status <= 999 ? reply.status : 500;
    std::string bytes = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason_phrase(status)) + "\r\n";
    if (!reply.content_type.empty()) bytes += "Content-Type: " + reply.content_type + "\r\n";
    if (status == 405) bytes += "Allow: GET, HEAD\r\n";
    bytes += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    bytes += "Connection: close\r\n\r\n";
    if (with_body) bytes += reply.body;
    return bytes;
}

// A file descriptor closed on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// One accepted connection, plain or TLS. read and write return the byte count,
// 0 when the peer closed, or -1 with `wait` set to what the socket must become
// (POLLIN, POLLOUT) before trying again, or 0 when the connection is lost.
struct Connection {
    explicit Connection(int descriptor) : fd(descriptor) {}

    ssize_t read(char* buffer, std::size_t size, short& wait) {
        if (tls) return tls->read(buffer, size, wait);
        const ssize_t count = ::recv(fd, buffer, size, 0);
        wait = count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) ? POLLIN : 0;
        return count;
    }

    ssize_t write(const char* data, std::size_t size, short& wait) {
        if (tls) return tls->write(data, size, wait);
        // MSG_NOSIGNAL: a browser tab closed mid-answer must not raise SIGPIPE.
        const ssize_t count = ::send(fd, data, size, MSG_NOSIGNAL);
        wait = count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) ? POLLOUT : 0;
        return count;
    }

    int fd;
    std::unique_ptr<TlsConnection> tls;
};

}  // namespace

RequestHead _parse_request_head(std::string_view received) {
    const std::string_view data = received.substr(0, MAX_REQUEST_HEAD_BYTES);
    const bool full = data.size() == MAX_REQUEST_HEAD_BYTES;
    const auto refused = [](int status) { return RequestHead{RequestHead::Outcome::refused, status, {}}; };

    // Empty lines before the request line are skipped, as HTTP asks of a server.
    std::size_t position = 0;
    for (std::size_t next = 0; position < data.size();) {
        const auto line = next_line(data, position, next);
        if (!line || !line->empty()) break;
        position = next;
    }

    std::size_t next = 0;
    const auto request_line = next_line(data.substr(0, position + MAX_REQUEST_LINE_BYTES), position, next);
    if (!request_line) {
        const std::string_view start = data.substr(position, MAX_REQUEST_LINE_BYTES);
        if (!check_request_line(start, false)) return refused(400);
        if (start.size() == MAX_REQUEST_LINE_BYTES) {
            // The line fills its whole allowance: blame the target once it has begun.
            return refused(start.find(' ') != std::string_view::npos ? 414 : 400);
        }
        return full ? refused(400) : RequestHead{};  // nothing but empty lines
    }
    if (!check_request_line(*request_line, true)) return refused(400);

    for (position = next;;) {
        const auto header = next_line(data, position, next);
        if (!header) return full ? refused(431) : RequestHead{};
        if (header->empty()) break;
        if (!is_valid_header_line(*header)) return refused(400);
        position = next;
    }
    const std::size_t first_blank = request_line->find(' ');
    const std::size_t second_blank = request_line->find(' ', first_blank + 1);
    return RequestHead{RequestHead::Outcome::complete, 0,
                       LoopbackRequest{std::string(request_line->substr(0, first_blank)),
                                       std::string(request_line->substr(first_blank + 1,
                                                                        second_blank - first_blank - 1))}};
}

class LoopbackListener::Server {
public:
    explicit Server(Handler handler) : handler_(std::move(handler)) {}

    // Returns the bound port.
    int bind(const std::string& host, int port) {
        const std::string where = host + ":" + std::to_string(port);
        in_addr address{};
        if (::inet_pton(AF_INET, host.c_str(), &address) != 1)
            throw BindError("cannot bind " + where + ": not a numeric IPv4 address");
        if (port < 0 || port > 65535) throw BindError("cannot bind " + where + ": no such port");

        // Close-on-exec: a browser started during the sign-in outlives it and must
        // not keep the port (or a connection) open.
        Descriptor listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (listening.get() < 0) throw BindError(std::strerror(errno));
        // Only SO_REUSEADDR, so that a restart binds despite connections in
        // TIME_WAIT; never SO_REUSEPORT, which would share the port with others.
        const int yes = 1;
        ::setsockopt(listening.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in socket_address{};
        socket_address.sin_family = AF_INET;
        socket_address.sin_port = htons(static_cast<std::uint16_t>(port));
        socket_address.sin_addr = address;
        if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&socket_address), sizeof socket_address) != 0 ||
            ::listen(listening.get(), SOMAXCONN) != 0)
            throw BindError(std::strerror(errno));
        socklen_t length = sizeof socket_address;
        if (::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&socket_address), &length) != 0)
            throw BindError(std::strerror(errno));

        int wake[2];
        if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) throw BindError(std::strerror(errno));
        wake_read_ = Descriptor(wake[0]);
        wake_write_ = Descriptor(wake[1]);
        listening_ = std::move(listening);
        return ntohs(socket_address.sin_port);
    }

    // Runs until wake(): accepts one connection at a time and answers it.
    void serve() {
        while (true) {
            const Wait ready = wait_for(listening_.get(), POLLIN, std::nullopt);
            if (ready == Wait::stopped) return;
            if (ready != Wait::ready) {
                // poll itself failed; do not spin on it.
                if (wait_for(-1, 0, Clock::now() + 100ms) == Wait::stopped) return;
                continue;
            }
            const Descriptor client(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (client.get() >= 0) {
                answer(client.get());
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
                // Out of descriptors or memory, say: the connection waits in the
                // queue; try again shortly rather than spin.
                if (wait_for(-1, 0, Clock::now() + 100ms) == Wait::stopped) return;
            }
        }
    }

    // Makes serve() return soon, from any thread; the pipe stays readable, so
    // every later wait sees it too.
    void wake() {
        const char byte = 0;
        if (wake_write_.get() >= 0) (void)!::write(wake_write_.get(), &byte, 1);
    }

    void close() {
        listening_.reset();
        wake_read_.reset();
        wake_write_.reset();
    }

private:
    enum class Wait { ready, timeout, stopped };

    // Waits until `fd` (none when negative) has one of `events`, the deadline (if
    // any) passes, or wake() is called.
    Wait wait_for(int fd, short events, std::optional<Clock::time_point> deadline) const {
        while (true) {
            int timeout_ms = -1;
            if (deadline) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
                if (left.count() <= 0) return Wait::timeout;
                timeout_ms = static_cast<int>(left.count());
            }
            pollfd fds[2] = {{wake_read_.get(), POLLIN, 0}, {fd, events, 0}};
            const int count = ::poll(fds, fd >= 0 ? 2 : 1, timeout_ms);
            if (count < 0) {
                if (errno == EINTR) continue;
                return Wait::timeout;
            }
            if (fds[0].revents != 0) return Wait::stopped;
            // Errors and hang-ups count as ready: the read or write that follows tells.
            if (count > 0 && fd >= 0 && fds[1].revents != 0) return Wait::ready;
        }
    }

    // Reads one request head from a fresh connection and answers it.
    void answer(int fd) {
        Connection connection(fd);
        if (tls_) {
            try {
                connection.tls = std::make_unique<TlsConnection>(*tls_, fd);
            } catch (const TlsError&) {
                return;  // nothing can be said to this client without TLS
            }
        }
        std::string received;
        // For TLS the handshake comes first, within the same allowance.
        Clock::time_point deadline = Clock::now() + FIRST_BYTE_TIMEOUT;
        RequestHead head;
        while (head.outcome == RequestHead::Outcome::incomplete) {
            char buffer[4096];
            const std::size_t wanted = std::min(sizeof buffer, MAX_REQUEST_HEAD_BYTES - received.size());
            short wait = 0;
            const ssize_t count = connection.read(buffer, wanted, wait);
            if (count == 0) return;
            if (count < 0) {
                // Silence, a hang-up before the head ended, a failed handshake,
                // or stop(): nobody to answer.
                if (wait == 0 || wait_for(fd, wait, deadline) != Wait::ready) return;
                continue;
            }
            if (received.empty()) deadline = Clock::now() + REST_OF_HEAD_TIMEOUT;
            received.append(buffer, static_cast<std::size_t>(count));
            head = _parse_request_head(received);
        }

        LoopbackReply reply;
        if (head.outcome == RequestHead::Outcome::refused) {
            reply = error_reply(head.status);
        } else if (head.request.method != "GET" && head.request.method != "HEAD") {
            reply = error_reply(405);
        } else {
            try {
                reply = handler_(head.request);
            } catch (...) {
                // A failing handler costs this one answer, not the listener.
                reply = error_reply(500);
            }
        }

        write_all(connection, format_reply(reply, head.request.method != "HEAD"));
        if (reply.after_write) {
            try {
                reply.after_write();
            } catch (...) {
                // Nobody on this thread could act on it; the listener goes on.
            }
        }
        linger(connection);
    }

    // False when the client went away, stopped reading, or stop() came first.
    bool write_all(Connection& connection, const std::string& bytes) const {
        const Clock::time_point deadline = Clock::now() + WRITE_TIMEOUT;
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            short wait = 0;
            const ssize_t count = connection.write(bytes.data() + sent, bytes.size() - sent, wait);
            if (count > 0) {
                sent += static_cast<std::size_t>(count);
                continue;
            }
            if (wait == 0 || wait_for(connection.fd, wait, deadline) != Wait::ready) return false;
        }
        return true;
    }

    // Ends the answer and drops what the client still sends until it closes too.
    void linger(Connection& connection) const {
        const int fd = connection.fd;
        if (connection.tls) connection.tls->close_notify();
        if (::shutdown(fd, SHUT_WR) != 0) return;
        const Clock::time_point deadline = Clock::now() + LINGER_TIMEOUT;
        std::size_t dropped = 0;
        while (dropped < LINGER_MAX_BYTES && wait_for(fd, POLLIN, deadline) == Wait::ready) {
            char buffer[4096];
            const ssize_t count = ::recv(fd, buffer, sizeof buffer, 0);
            if (count == 0) return;
            if (count < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return;
            }
            dropped += static_cast<std::size_t>(count);
        }
    }

public:
    std::shared_ptr<TlsServerContext> tls_;

private:
    Handler handler_;
    Descriptor listening_;
    Descriptor wake_read_;
    Descriptor wake_write_;
};

LoopbackListener::LoopbackListener(Handler handler) : server_(std::make_unique<Server>(std::move(handler))) {}

LoopbackListener::~LoopbackListener() { stop(); }

void LoopbackListener::bind(const std::string& host, int port) {
    if (bound_) throw std::logic_error("LoopbackListener::bind called twice");
    port_ = server_->bind(host, port);
    bound_ = true;
}

void LoopbackListener::use_tls(std::shared_ptr<TlsServerContext> context) {
    if (started_) throw std::logic_error("LoopbackListener::use_tls after start()");
    server_->tls_ = std::move(context);
}

void LoopbackListener::start() {
    if (!bound_ || started_) throw std::logic_error("LoopbackListener::start needs one bind() first");
    thread_ = std::thread([this] {
        // TLS writes through the socket itself, without MSG_NOSIGNAL: a browser
        // that hangs up mid-answer must not end the process with SIGPIPE.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        server_->serve();
    });
    started_ = true;
}

void LoopbackListener::stop() {
    if (thread_.joinable()) {
        server_->wake();
        thread_.join();
    }
    server_->close();
}

}  // namespace jestrel::net
