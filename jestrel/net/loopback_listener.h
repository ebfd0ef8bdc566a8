#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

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
// client that sends nothing for about a second, so a stray or hostile connection
// cannot hold off the browser's real request for long. Only SO_REUSEADDR is set on
// the socket: SO_REUSEPORT would let another process bind the same port and take
// half of the requests. After stop() (and after destruction, whatever happened
// before) the port is free for the next bind at once.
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
    std::atomic<bool> serving_done_{false};
};

}  // namespace jestrel::net
