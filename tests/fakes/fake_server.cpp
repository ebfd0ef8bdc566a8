#include "tests/fakes/fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

namespace jestrel::testing {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Decodes %XX escapes (and '+' as a space when `plus_is_space`). With `strict`, a
// byte the client should have escaped, or a broken escape, fails the test.
std::string percent_decode(std::string_view s, bool plus_is_space, bool strict, std::string_view what) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '%') {
            const bool complete = i + 2 < s.size();
            const int hi = complete ? hex_value(s[i + 1]) : -1;
            const int lo = complete ? hex_value(s[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                if (strict) ADD_FAILURE() << "broken percent escape in " << what << ": " << s;
                out += c;
                continue;
            }
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plus_is_space) {
            if (strict) ADD_FAILURE() << "raw '+' in " << what << " (expected %20 or %2B): " << s;
            out += ' ';
        } else {
            const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                    c == '-' || c == '.' || c == '_' || c == '~';
            if (strict && !unreserved) ADD_FAILURE() << "unescaped byte '" << c << "' in " << what << ": " << s;
            out += c;
        }
    }
    return out;
}

net::Fields parse_fields(std::string_view text, bool strict, std::string_view what) {
    net::Fields fields;
    while (!text.empty()) {
        const std::size_t amp = text.find('&');
        const std::string_view pair = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        fields.emplace_back(percent_decode(pair.substr(0, eq), true, strict, what),
                            eq == std::string_view::npos ? std::string()
                                                         : percent_decode(pair.substr(eq + 1), true, strict, what));
    }
    return fields;
}

RecordedRequest record(const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    if (const std::size_t q = req.target.find('?'); q != std::string::npos) r.query_string = req.target.substr(q + 1);
    r.query = parse_fields(r.query_string, false, "query");
    r.headers = req.headers;
    r.body = req.body;
    for (const auto& [name, part] : req.files) r.parts.push_back(part);
    return r;
}

void ignore_sigpipe_once() {
    // This build of the server library sends without MSG_NOSIGNAL: a write racing a
    // client that gave up on a slow answer could end the whole test process.
    static std::once_flag once;
    std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

}  // namespace

// ---- RecordedRequest ----

bool RecordedRequest::has_header(const std::string& name) const { return headers.find(name) != headers.end(); }

std::string RecordedRequest::header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

std::optional<std::string> RecordedRequest::param(std::string_view name) const {
    for (const auto& [key, value] : query)
        if (key == name) return value;
    return std::nullopt;
}

Json RecordedRequest::json() const {
    try {
        return Json::parse(body);
    } catch (const Json::parse_error& e) {
        ADD_FAILURE() << method << " " << path << " body is not JSON: " << e.what() << "\n" << body;
        return nullptr;
    }
}

net::Fields RecordedRequest::form() const { return parse_fields(body, true, "form body"); }

std::optional<std::string> RecordedRequest::form_value(std::string_view name) const {
    for (const auto& [key, value] : form())
        if (key == name) return value;
    return std::nullopt;
}

const httplib::MultipartFormData* RecordedRequest::part(std::string_view name) const {
    for (const auto& p : parts)
        if (p.name == name) return &p;
    return nullptr;
}

// ---- Reply ----

Reply Reply::json(const Json& value, int status) {
    return Reply{status, value.dump(), "application/json", {}, {}};
}

Reply Reply::text(int status, std::string body, std::string content_type) {
    return Reply{status, std::move(body), std::move(content_type), {}, {}};
}

Reply Reply::bytes(std::string body, std::string content_type) {
    return Reply{200, std::move(body), std::move(content_type), {}, {}};
}

Reply Reply::delayed(std::chrono::milliseconds delay, Reply reply) {
    reply.delay = delay;
    return reply;
}

Reply Reply::hang() { return delayed(std::chrono::hours(1), text(504, "the fake gave up")); }

// ---- FakeService ----

FakeService::FakeService(std::string host) : host_(std::move(host)) {
    ignore_sigpipe_once();
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Patch(".*", handler);
    server_.Delete(".*", handler);
    server_.Options(".*", handler);
    errno = 0;
    port_ = server_.bind_to_any_port(host_);
    if (port_ <= 0)
        throw std::runtime_error("fake service could not bind " + host_ + ": " + std::strerror(errno));
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only works on a running server, so do not hand the object out before.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    stopping_cv_.notify_all();
    server_.stop();
    thread_.join();
}

std::string FakeService::base_url() const { return "http://" + host_ + ":" + std::to_string(port_); }

std::string FakeService::url(std::string_view path) const { return base_url() + std::string(path); }

FakeService& FakeService::on(std::string method, std::string path_pattern, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_.push_back(Route{std::move(method), std::regex(path_pattern), std::move(handler)});
    return *this;
}

FakeService& FakeService::on(std::string method, std::string path_pattern, Reply reply) {
    return on(std::move(method), std::move(path_pattern), [reply](const RecordedRequest&) { return reply; });
}

void FakeService::clear_handlers() {
    std::lock_guard lock(mutex_);
    routes_.clear();
}

std::vector<RecordedRequest> FakeService::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t FakeService::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

std::vector<RecordedRequest> FakeService::requests_to(std::string_view method, std::string_view path) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : requests_)
        if (r.method == method && r.path == path) out.push_back(r);
    return out;
}

RecordedRequest FakeService::only_request() const {
    std::lock_guard lock(mutex_);
    if (requests_.size() != 1) {
        ADD_FAILURE() << "expected exactly one request, the fake got " << requests_.size();
        return requests_.empty() ? RecordedRequest{} : requests_.back();
    }
    return requests_.front();
}

RecordedRequest FakeService::last_request() const {
    std::lock_guard lock(mutex_);
    if (requests_.empty()) {
        ADD_FAILURE() << "the fake got no request";
        return {};
    }
    return requests_.back();
}

void FakeService::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

void FakeService::dispatch(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded = record(req);
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(recorded);
        for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
            const bool method_matches =
                it->method == "*" || it->method == recorded.method || (recorded.method == "HEAD" && it->method == "GET");
            if (method_matches && std::regex_match(recorded.path, it->path)) {
                handler = it->handler;
                break;
            }
        }
    }
    const Reply reply =
        handler ? handler(recorded) : Reply::text(404, "no fake handler for " + recorded.method + " " + recorded.path);
    if (reply.delay.count() > 0) wait_for(reply.delay);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.content_type.empty())
        res.body = reply.body;
    else
        res.set_content(reply.body, reply.content_type);
}

void FakeService::wait_for(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    stopping_cv_.wait_for(lock, delay, [this] { return stopping_; });
}

// ---- Closed ports and service addresses ----

int closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const std::string error = std::strerror(errno);
        ::close(fd);
        throw std::runtime_error("could not reserve a loopback port: " + error);
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::string closed_url(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(closed_port()) + std::string(path);
}

ScopedServiceUrl::ScopedServiceUrl(net::Service service, const FakeService& fake, std::string_view path_prefix)
    : ScopedServiceUrl(service, fake.url(path_prefix)) {}

ScopedServiceUrl::ScopedServiceUrl(net::Service service, const std::string& url)
    : env_(std::string(net::service_info(service).env_var), url.c_str()) {}

// ---- ScriptedTransport ----

void ScriptedTransport::push(net::HttpResponse response) {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(std::move(response));
}

void ScriptedTransport::push_json(const Json& value, long status) {
    net::HttpResponse response;
    response.status = status;
    response.body = value.dump();
    response.headers = {{"Content-Type", "application/json"}};
    push(std::move(response));
}

void ScriptedTransport::push_error(net::HttpError error) {
    std::lock_guard lock(mutex_);
    queue_.emplace_back(std::move(error));
}

std::vector<net::HttpRequest> ScriptedTransport::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t ScriptedTransport::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

net::HttpResponse ScriptedTransport::perform(const net::HttpRequest& request) {
    std::variant<net::HttpResponse, net::HttpError> next = net::HttpResponse{200, "{}", {}, ""};
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        if (!queue_.empty()) {
            next = std::move(queue_.front());
            queue_.erase(queue_.begin());
        }
    }
    if (auto* error = std::get_if<net::HttpError>(&next)) throw *error;
    auto response = std::get<net::HttpResponse>(std::move(next));
    if (response.origin.empty()) response.origin = request.method + " " + net::safe_target(request.url);
    return response;
}

ServiceClientTest::ServiceClientTest(net::Service service, const char* key_variable, const char* key)
    : url(service, fake), key_env(std::in_place, key_variable, key) {}

}  // namespace jestrel::testing
