#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "jestrel/net/tls.h"

// A short-lived HTTP listener on a loopback address, for catching a browser that a
// provider sends back to us after sign-in.
//
//     LoopbackListener listener([](const LoopbackRequest& r) { return LoopbackReply{...}; });
//     listener.bind("127.0.0.1", 8723);   // throws BindError with the system's reason
//     listener.start();                   // serves on its own thread
//     ...
//     listener.stop();                    // or let the destructor do it
//
// It serves one connection at a time, one request per connection, and gives up on a
// client that sends nothing for about a second (or has not finished its request
// head about a second after it began), so a stray or hostile connection cannot
// hold off the browser's real request for long. GET and HEAD go to the handler;
// other methods get 405, a malformed request 400, an oversized head 414 or 431.
// Every answer carries Content-Length and "Connection: close"; a request body is
// ignored. Only SO_REUSEADDR is set on the socket: SO_REUSEPORT would let another
// process bind the same port and take half of the requests. After stop() (and
// after destruction, whatever happened before) the port is free for the next
// bind at once.
namespace jestrel::net {

struct LoopbackRequest {
    std::string method;  // "GET" or "HEAD"
    std::string target;  // the request target as sent: raw path and query
};

struct LoopbackReply {
    int status = 200;
    std::string content_type;
    std::string body;
    // Runs on the serving thread once the answer has been written (or writing it
    // failed because the client went away).
    std::function<void()> after_write;
};

// Binding failed; what() is the system's error text ("Address already in use").
class BindError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class LoopbackListener {
public:
    // Called on the serving thread for every GET and HEAD request, one at a time.
    using Handler = std::function<LoopbackReply(const LoopbackRequest&)>;

    explicit LoopbackListener(Handler handler);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // Binds an IPv4 address (a numeric one, no name look-up) and starts listening
    // for connections; port 0 picks a free port. Call once.
    void bind(const std::string& host, int port);
    // The bound port.
    int port() const { return port_; }

    // Speaks TLS with this context on every connection (an https listener).
    // Call before start().
    void use_tls(std::shared_ptr<TlsServerContext> context);

    // Starts serving on a thread of its own. Call once, after bind().
    void start();

    // Stops accepting, waits for the serving thread to end and closes the socket.
    // Safe to call more than once and on a listener that never started.
    void stop();

private:
    class Server;
    std::unique_ptr<Server> server_;
    std::thread thread_;
    int port_ = 0;
    bool bound_ = false;
    bool started_ = false;
};

// The longest request line (with its line end) and the longest request head
// (request line, header lines and the blank line) the listener reads. The head
// allows far more than the line: a browser sends every cookie it holds for
// 127.0.0.1, whatever the port, so local web development can make them large.
inline constexpr std::size_t MAX_REQUEST_LINE_BYTES = 8 * 1024;
inline constexpr std::size_t MAX_REQUEST_HEAD_BYTES = 64 * 1024;

// How far the bytes received on a connection so far decide its request.
struct RequestHead {
    enum class Outcome { incomplete, complete, refused };
    Outcome outcome = Outcome::incomplete;
    int status = 0;           // refused: the status to answer (400, 414 or 431)
    LoopbackRequest request;  // complete: method and target as sent (any method)
};

// Reads a request head from the start of `received`; only its first
// MAX_REQUEST_HEAD_BYTES count, and with that many it is never incomplete. A
// decision, once made, stays the same whatever bytes follow. Exposed for the fuzzer.
RequestHead _parse_request_head(std::string_view received);

}  // namespace jestrel::net
