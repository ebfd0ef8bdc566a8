#include "jestrel/net/loopback_listener.h"

#include <netdb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include <httplib.h>

namespace jestrel::net {

namespace {

// A browser's GET carries no body; anything larger is not a browser.
constexpr std::size_t MAX_BODY_BYTES = 16 * 1024;

// With a single worker, a client that connects and sends nothing holds every
// other request back until this runs out (whole seconds in this library). One
// second is plenty for a browser on the same machine, and short enough that a
// stray preconnect or port probe barely delays the real callback.
constexpr time_t FIRST_BYTE_TIMEOUT_SECONDS = 1;
constexpr time_t READ_TIMEOUT_SECONDS = 1;
constexpr time_t WRITE_TIMEOUT_SECONDS = 2;

}  // namespace

class LoopbackListener::Server : public httplib::Server {
public:
    // httplib closes the socket in stop() only while listen runs; a server that was
    // bound but never served would keep the port until the process ends.
    void close_unserved_socket() {
        const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
        if (sock != INVALID_SOCKET) ::close(sock);
    }

    // The logger runs after the answer has been written: that is where the
    // after_write callbacks fire, keyed by the response they belong to.
    std::mutex pending_mutex;
    std::map<const httplib::Response*, std::function<void()>> pending;
};

LoopbackListener::LoopbackListener(Handler handler) : server_(std::make_unique<Server>()) {
    Server& server = *server_;
    server.new_task_queue = [] { return new httplib::ThreadPool(1); };
    server.set_address_family(AF_INET);
    server.set_socket_options([](socket_t sock) {
        // Only SO_REUSEADDR, so that a restart binds despite connections in
        // TIME_WAIT; never SO_REUSEPORT, which would share the port with others.
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_keep_alive_max_count(1);  // one request per connection: nobody lingers on the worker
    server.set_keep_alive_timeout(FIRST_BYTE_TIMEOUT_SECONDS);
    server.set_read_timeout(READ_TIMEOUT_SECONDS, 0);
    server.set_write_timeout(WRITE_TIMEOUT_SECONDS, 0);
    server.set_payload_max_length(MAX_BODY_BYTES);

    // Any path: "[\s\S]*" also matches a path whose decoded form holds a line break.
    server.Get(R"([\s\S]*)", [&server, handler = std::move(handler)](const httplib::Request& req,
                                                                    httplib::Response& res) {
        LoopbackReply reply = handler(LoopbackRequest{req.method, req.target});
        res.status = reply.status;
        res.set_content(reply.body, reply.content_type);
        if (reply.after_write) {
            const std::lock_guard lock(server.pending_mutex);
            server.pending[&res] = std::move(reply.after_write);
        }
    });
    // Requests are never logged (their queries carry authorization codes); the
    // logger is only the hook that runs once the answer is on the wire.
    server.set_logger([&server](const httplib::Request&, const httplib::Response& res) {
        std::function<void()> after_write;
        {
            const std::lock_guard lock(server.pending_mutex);
            if (const auto it = server.pending.find(&res); it != server.pending.end()) {
                after_write = std::move(it->second);
                server.pending.erase(it);
            }
        }
        if (after_write) after_write();
    });
}

LoopbackListener::~LoopbackListener() { stop(); }

void LoopbackListener::bind(const std::string& host, int port) {
    if (bound_) throw std::logic_error("LoopbackListener::bind called twice");
    errno = 0;
    const int bound = port == 0 ? server_->bind_to_any_port(host, AI_NUMERICHOST)
                                : (server_->bind_to_port(host, port, AI_NUMERICHOST) ? port : -1);
    if (bound < 0) {
        // The library keeps the reason to itself; errno still holds it right now.
        const int error = errno;
        throw BindError(error != 0 ? std::strerror(error) : "cannot bind " + host + ":" + std::to_string(port));
    }
    port_ = bound;
    bound_ = true;
}

void LoopbackListener::start() {
    if (!bound_ || started_) throw std::logic_error("LoopbackListener::start needs one bind() first");
    thread_ = std::thread([this] {
        // The library writes without MSG_NOSIGNAL: a browser tab closed mid-answer
        // would raise SIGPIPE and end the process. Blocked here, the signal only
        // turns the write into EPIPE; the worker thread inherits this mask.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        server_->listen_after_bind();
        serving_done_ = true;
    });
    started_ = true;
}

void LoopbackListener::stop() {
    if (!started_) {
        if (bound_) server_->close_unserved_socket();
        return;
    }
    // The library's stop() only acts once its serving loop has begun; a stop that
    // came too early would leave the loop running for ever.
    while (!server_->is_running() && !serving_done_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace jestrel::net
