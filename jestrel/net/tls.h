#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/types.h>

// TLS for the loopback sign-in listener, for providers that accept only https
// redirect addresses. The listener presents a self-signed certificate for
// 127.0.0.1 made on this machine the first time it is needed and kept (with its
// key) in one private file; the browser warns about it once, as it would about
// any certificate it cannot trace to an authority.
//
// OpenSSL is opened on first use rather than linked, so commands that never
// sign in load none of it.
//
//     auto context = TlsServerContext::for_loopback(app_dir / "loopback-tls.pem");
//     TlsConnection connection(*context, client_fd);
//     connection.read(...);  // handshakes first
namespace jestrel::net {

// TLS could not be set up (library missing, certificate file unusable).
class TlsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The certificate and key the listener presents, as PEM text.
struct TlsIdentity {
    std::string certificate_pem;
    std::string private_key_pem;
};

// A new self-signed certificate for IP address 127.0.0.1 (subject and
// subjectAltName) with a P-256 key, valid from an hour ago for `days` days.
TlsIdentity make_loopback_identity(int days = 825);

// The identity kept at `path` (certificate and key in one PEM file), made and
// written there with mode 0600 when the file is missing, unreadable as a pair,
// or past its end. Throws TlsError when it can neither read nor write one.
TlsIdentity load_or_make_loopback_identity(const std::filesystem::path& path);

// The server side of TLS: one per listener.
class TlsServerContext {
public:
    explicit TlsServerContext(const TlsIdentity& identity);
    ~TlsServerContext();
    TlsServerContext(const TlsServerContext&) = delete;
    TlsServerContext& operator=(const TlsServerContext&) = delete;

    static std::shared_ptr<TlsServerContext> for_loopback(const std::filesystem::path& identity_path) {
        return std::make_shared<TlsServerContext>(load_or_make_loopback_identity(identity_path));
    }

    void* native() const { return context_; }

private:
    void* context_ = nullptr;  // SSL_CTX
};

// One accepted connection over a non-blocking socket, server side. read and
// write return the byte count, 0 when the peer closed, or -1 with `wait` set to
// POLLIN or POLLOUT when the socket must become ready first (the handshake runs
// inside the first reads), or -1 with `wait` 0 on failure.
class TlsConnection {
public:
    TlsConnection(const TlsServerContext& context, int fd);
    ~TlsConnection();
    TlsConnection(const TlsConnection&) = delete;
    TlsConnection& operator=(const TlsConnection&) = delete;

    ssize_t read(char* buffer, std::size_t size, short& wait);
    ssize_t write(const char* data, std::size_t size, short& wait);
    // Sends the closing alert, without waiting for the peer's.
    void close_notify();

private:
    ssize_t result(int returned, short& wait);
    void* ssl_ = nullptr;  // SSL
};

}  // namespace jestrel::net
