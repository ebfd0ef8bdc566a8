#include "jestrel/net/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <climits>
#include <memory>
#include <system_error>

#include "jestrel/core/fileio.h"
#include "jestrel/core/runtime_library.h"

namespace jestrel::net {

namespace {

// ---- OpenSSL, opened on first use ----

struct OpenSsl {
    // libcrypto
    decltype(&::EVP_PKEY_Q_keygen) pkey_q_keygen = nullptr;
    decltype(&::EVP_PKEY_free) pkey_free = nullptr;
    decltype(&::EVP_sha256) sha256 = nullptr;
    decltype(&::X509_new) x509_new = nullptr;
    decltype(&::X509_free) x509_free = nullptr;
    decltype(&::X509_set_version) x509_set_version = nullptr;
    decltype(&::X509_get_serialNumber) x509_serial = nullptr;
    decltype(&::ASN1_INTEGER_set_uint64) asn1_set_uint64 = nullptr;
    decltype(&::X509_getm_notBefore) x509_not_before = nullptr;
    decltype(&::X509_getm_notAfter) x509_not_after = nullptr;
    decltype(&::X509_gmtime_adj) gmtime_adj = nullptr;
    decltype(&::X509_cmp_time) cmp_time = nullptr;
    decltype(&::X509_set_pubkey) x509_set_pubkey = nullptr;
    decltype(&::X509_get_subject_name) x509_subject = nullptr;
    decltype(&::X509_set_issuer_name) x509_set_issuer = nullptr;
    decltype(&::X509_NAME_add_entry_by_txt) name_add_entry = nullptr;
    decltype(&::X509V3_EXT_conf_nid) ext_conf_nid = nullptr;
    decltype(&::X509_add_ext) x509_add_ext = nullptr;
    decltype(&::X509_EXTENSION_free) extension_free = nullptr;
    decltype(&::X509_sign) x509_sign = nullptr;
    decltype(&::X509_check_private_key) check_private_key = nullptr;
    decltype(&::BIO_new) bio_new = nullptr;
    decltype(&::BIO_s_mem) bio_s_mem = nullptr;
    decltype(&::BIO_new_mem_buf) bio_new_mem_buf = nullptr;
    decltype(&::BIO_free) bio_free = nullptr;
    decltype(&::BIO_ctrl) bio_ctrl = nullptr;
    decltype(&::PEM_write_bio_X509) pem_write_x509 = nullptr;
    decltype(&::PEM_write_bio_PrivateKey) pem_write_key = nullptr;
    decltype(&::PEM_read_bio_X509) pem_read_x509 = nullptr;
    decltype(&::PEM_read_bio_PrivateKey) pem_read_key = nullptr;
    decltype(&::RAND_bytes) rand_bytes = nullptr;
    decltype(&::ERR_get_error) err_get = nullptr;
    decltype(&::ERR_error_string_n) err_string = nullptr;
    decltype(&::ERR_clear_error) err_clear = nullptr;
    // libssl
    decltype(&::TLS_server_method) server_method = nullptr;
    decltype(&::SSL_CTX_new) ctx_new = nullptr;
    decltype(&::SSL_CTX_free) ctx_free = nullptr;
    decltype(&::SSL_CTX_ctrl) ctx_ctrl = nullptr;
    decltype(&::SSL_CTX_use_certificate) ctx_use_certificate = nullptr;
    decltype(&::SSL_CTX_use_PrivateKey) ctx_use_key = nullptr;
    decltype(&::SSL_new) ssl_new = nullptr;
    decltype(&::SSL_free) ssl_free = nullptr;
    decltype(&::SSL_set_fd) set_fd = nullptr;
    decltype(&::SSL_set_accept_state) set_accept_state = nullptr;
    decltype(&::SSL_ctrl) ssl_ctrl = nullptr;
    decltype(&::SSL_read) ssl_read = nullptr;
    decltype(&::SSL_write) ssl_write = nullptr;
    decltype(&::SSL_get_error) get_error = nullptr;
    decltype(&::SSL_shutdown) shutdown = nullptr;

    std::string failure;
};

OpenSsl load_openssl() {
    OpenSsl api;
    // libssl needs libcrypto; when libcrypto is missing, its failure is the one told.
    RuntimeLibrary crypto("libcrypto.so.3");
    RuntimeLibrary ssl("libssl.so.3");
    crypto.bind("EVP_PKEY_Q_keygen", api.pkey_q_keygen);
    crypto.bind("EVP_PKEY_free", api.pkey_free);
    crypto.bind("EVP_sha256", api.sha256);
    crypto.bind("X509_new", api.x509_new);
    crypto.bind("X509_free", api.x509_free);
    crypto.bind("X509_set_version", api.x509_set_version);
    crypto.bind("X509_get_serialNumber", api.x509_serial);
    crypto.bind("ASN1_INTEGER_set_uint64", api.asn1_set_uint64);
    crypto.bind("X509_getm_notBefore", api.x509_not_before);
    crypto.bind("X509_getm_notAfter", api.x509_not_after);
    crypto.bind("X509_gmtime_adj", api.gmtime_adj);
    crypto.bind("X509_cmp_time", api.cmp_time);
    crypto.bind("X509_set_pubkey", api.x509_set_pubkey);
    crypto.bind("X509_get_subject_name", api.x509_subject);
    crypto.bind("X509_set_issuer_name", api.x509_set_issuer);
    crypto.bind("X509_NAME_add_entry_by_txt", api.name_add_entry);
    crypto.bind("X509V3_EXT_conf_nid", api.ext_conf_nid);
    crypto.bind("X509_add_ext", api.x509_add_ext);
    crypto.bind("X509_EXTENSION_free", api.extension_free);
    crypto.bind("X509_sign", api.x509_sign);
    crypto.bind("X509_check_private_key", api.check_private_key);
    crypto.bind("BIO_new", api.bio_new);
    crypto.bind("BIO_s_mem", api.bio_s_mem);
    crypto.bind("BIO_new_mem_buf", api.bio_new_mem_buf);
    crypto.bind("BIO_free", api.bio_free);
    crypto.bind("BIO_ctrl", api.bio_ctrl);
    crypto.bind("PEM_write_bio_X509", api.pem_write_x509);
    crypto.bind("PEM_write_bio_PrivateKey", api.pem_write_key);
    crypto.bind("PEM_read_bio_X509", api.pem_read_x509);
    crypto.bind("PEM_read_bio_PrivateKey", api.pem_read_key);
    crypto.bind("RAND_bytes", api.rand_bytes);
    crypto.bind("ERR_get_error", api.err_get);
    crypto.bind("ERR_error_string_n", api.err_string);
    crypto.bind("ERR_clear_error", api.err_clear);
    ssl.bind("TLS_server_method", api.server_method);
    ssl.bind("SSL_CTX_new", api.ctx_new);
    ssl.bind("SSL_CTX_free", api.ctx_free);
    ssl.bind("SSL_CTX_ctrl", api.ctx_ctrl);
    ssl.bind("SSL_CTX_use_certificate", api.ctx_use_certificate);
    ssl.bind("SSL_CTX_use_PrivateKey", api.ctx_use_key);
    ssl.bind("SSL_new", api.ssl_new);
    ssl.bind("SSL_free", api.ssl_free);
    ssl.bind("SSL_set_fd", api.set_fd);
    ssl.bind("SSL_set_accept_state", api.set_accept_state);
    ssl.bind("SSL_ctrl", api.ssl_ctrl);
    ssl.bind("SSL_read", api.ssl_read);
    ssl.bind("SSL_write", api.ssl_write);
    ssl.bind("SSL_get_error", api.get_error);
    ssl.bind("SSL_shutdown", api.shutdown);
    api.failure = crypto.ok() ? ssl.failure() : crypto.failure();
    return api;
}

// The bound library; the first caller opens it, whichever thread that is.
const OpenSsl& openssl() {
    static const OpenSsl api = load_openssl();
    if (!api.failure.empty())
        throw TlsError("The https sign-in needs OpenSSL, which could not be loaded (" + api.failure + ")");
    return api;
}

// The library's reason for the last failure, with our own words before it.
[[noreturn]] void fail(const OpenSsl& api, const std::string& what) {
    std::string reason;
    if (const unsigned long code = api.err_get(); code != 0) {
        char text[256];
        api.err_string(code, text, sizeof text);
        reason = std::string(" (") + text + ")";
    }
    api.err_clear();
    throw TlsError(what + reason);
}

template <typename T>
using Owned = std::unique_ptr<T, void (*)(T*)>;

Owned<X509> owned(X509* x) { return {x, [](X509* p) { openssl().x509_free(p); }}; }
Owned<EVP_PKEY> owned(EVP_PKEY* k) { return {k, [](EVP_PKEY* p) { openssl().pkey_free(p); }}; }
Owned<BIO> owned(BIO* b) { return {b, [](BIO* p) { openssl().bio_free(p); }}; }
Owned<SSL_CTX> owned(SSL_CTX* c) { return {c, [](SSL_CTX* p) { openssl().ctx_free(p); }}; }

std::string bio_text(const OpenSsl& api, BIO* bio) {
    char* data = nullptr;
    const long size = api.bio_ctrl(bio, BIO_CTRL_INFO, 0, &data);
    return size > 0 && data ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

Owned<BIO> reading(const OpenSsl& api, const std::string& text) {
    if (text.size() > INT_MAX) throw TlsError("certificate file too large");
    return owned(api.bio_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

struct Parsed {
    Owned<X509> certificate;
    Owned<EVP_PKEY> key;
};

// Both halves of an identity, or nullptr halves when the text lacks one.
Parsed parse(const OpenSsl& api, const TlsIdentity& identity) {
    Owned<BIO> cert_bio = reading(api, identity.certificate_pem);
    Owned<BIO> key_bio = reading(api, identity.private_key_pem);
    Parsed parsed{owned(api.pem_read_x509(cert_bio.get(), nullptr, nullptr, nullptr)),
                  owned(api.pem_read_key(key_bio.get(), nullptr, nullptr, nullptr))};
    api.err_clear();
    return parsed;
}

}  // namespace

TlsIdentity make_loopback_identity(int days) {
    const OpenSsl& api = openssl();
    Owned<EVP_PKEY> key = owned(api.pkey_q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) fail(api, "could not make a key for the sign-in certificate");
    Owned<X509> cert = owned(api.x509_new());
    if (!cert) fail(api, "could not make the sign-in certificate");

    std::uint64_t serial = 0;
    if (api.rand_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) fail(api, "no random serial");
    serial >>= 1;  // positive, as serial numbers must be
    X509_NAME* name = api.x509_subject(cert.get());
    const auto ip = reinterpret_cast<const unsigned char*>("127.0.0.1");
    const auto organisation = reinterpret_cast<const unsigned char*>("Jestrel AI sign-in on this computer");
    X509_EXTENSION* alt_name = nullptr;
    // Valid from an hour ago, so a clock a little behind does not reject it.
    const bool built =
        api.x509_set_version(cert.get(), 2) == 1 && api.asn1_set_uint64(api.x509_serial(cert.get()), serial) == 1 &&
        api.gmtime_adj(api.x509_not_before(cert.get()), -3600) != nullptr &&
        api.gmtime_adj(api.x509_not_after(cert.get()), static_cast<long>(days) * 86400) != nullptr &&
        api.x509_set_pubkey(cert.get(), key.get()) == 1 &&
        api.name_add_entry(name, "O", MBSTRING_ASC, organisation, -1, -1, 0) == 1 &&
        api.name_add_entry(name, "CN", MBSTRING_ASC, ip, -1, -1, 0) == 1 &&
        api.x509_set_issuer(cert.get(), name) == 1 &&
        // Browsers match the address against subjectAltName only.
        (alt_name = api.ext_conf_nid(nullptr, nullptr, NID_subject_alt_name, "IP:127.0.0.1")) != nullptr &&
        api.x509_add_ext(cert.get(), alt_name, -1) == 1;
    if (alt_name) api.extension_free(alt_name);
    if (!built || api.x509_sign(cert.get(), key.get(), api.sha256()) == 0)
        fail(api, "could not make the sign-in certificate");

    Owned<BIO> cert_out = owned(api.bio_new(api.bio_s_mem()));
    Owned<BIO> key_out = owned(api.bio_new(api.bio_s_mem()));
    if (!cert_out || !key_out || api.pem_write_x509(cert_out.get(), cert.get()) != 1 ||
        api.pem_write_key(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        fail(api, "could not write the sign-in certificate");
    return TlsIdentity{bio_text(api, cert_out.get()), bio_text(api, key_out.get())};
}

TlsIdentity load_or_make_loopback_identity(const std::filesystem::path& path) {
    const OpenSsl& api = openssl();
    if (const std::optional<std::string> stored = read_file(path, 1 << 20)) {
        // The one file holds the certificate, then the key; PEM readers skip
        // what is not theirs, so each half is read from the whole text.
        const TlsIdentity identity{*stored, *stored};
        Parsed parsed = parse(api, identity);
        if (parsed.certificate && parsed.key && api.check_private_key(parsed.certificate.get(), parsed.key.get()) == 1) {
            // Still good a day from now, or made afresh: a sign-in must not
            // meet a certificate that ends while the browser is open.
            time_t tomorrow = time(nullptr) + 86400;
            if (api.cmp_time(api.x509_not_after(parsed.certificate.get()), &tomorrow) > 0) return identity;
        }
        api.err_clear();
    }
    const TlsIdentity made = make_loopback_identity();
    try {
        // 0600 before the first byte: the file holds a private key.
        write_file_atomically(path, made.certificate_pem + made.private_key_pem, 0600);
    } catch (const std::system_error& e) {
        throw TlsError("could not keep the sign-in certificate in " + path.string() + " (" + e.what() + ")");
    }
    return made;
}

TlsServerContext::TlsServerContext(const TlsIdentity& identity) {
    const OpenSsl& api = openssl();
    // Owned until it is ready: a constructor that throws runs no destructor.
    Owned<SSL_CTX> context = owned(api.ctx_new(api.server_method()));
    if (!context) fail(api, "could not start TLS");
    Parsed parsed = parse(api, identity);
    if (!parsed.certificate || !parsed.key) throw TlsError("the sign-in certificate could not be read");
    if (api.ctx_ctrl(context.get(), SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) != 1 ||
        api.ctx_use_certificate(context.get(), parsed.certificate.get()) != 1 ||
        api.ctx_use_key(context.get(), parsed.key.get()) != 1)
        fail(api, "the sign-in certificate could not be used");
    context_ = context.release();
}

TlsServerContext::~TlsServerContext() {
    if (context_) openssl().ctx_free(static_cast<SSL_CTX*>(context_));
}

TlsConnection::TlsConnection(const TlsServerContext& context, int fd) {
    const OpenSsl& api = openssl();
    SSL* ssl = api.ssl_new(static_cast<SSL_CTX*>(context.native()));
    if (!ssl) fail(api, "could not start a TLS connection");
    ssl_ = ssl;
    // A write that must wait is repeated with the same bytes from wherever
    // they are by then, and may be completed a piece at a time.
    api.ssl_ctrl(ssl, SSL_CTRL_MODE, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
    if (api.set_fd(ssl, fd) != 1) fail(api, "could not start a TLS connection");
    api.set_accept_state(ssl);
}

TlsConnection::~TlsConnection() {
    if (ssl_) openssl().ssl_free(static_cast<SSL*>(ssl_));
}

ssize_t TlsConnection::result(int returned, short& wait) {
    const OpenSsl& api = openssl();
    wait = 0;
    if (returned > 0) return returned;
    const int error = api.get_error(static_cast<SSL*>(ssl_), returned);
    api.err_clear();  // the error queue is per thread; leave it clean for the next connection
    switch (error) {
    case SSL_ERROR_WANT_READ: wait = POLLIN; return -1;
    case SSL_ERROR_WANT_WRITE: wait = POLLOUT; return -1;
    case SSL_ERROR_ZERO_RETURN: return 0;
    default: return -1;  // a failed handshake (the browser refusing our certificate) or a reset
    }
}

ssize_t TlsConnection::read(char* buffer, std::size_t size, short& wait) {
    const int count = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    return result(openssl().ssl_read(static_cast<SSL*>(ssl_), buffer, count), wait);
}

ssize_t TlsConnection::write(const char* data, std::size_t size, short& wait) {
    const int count = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    return result(openssl().ssl_write(static_cast<SSL*>(ssl_), data, count), wait);
}

void TlsConnection::close_notify() {
    const OpenSsl& api = openssl();
    api.shutdown(static_cast<SSL*>(ssl_));
    api.err_clear();
}

}  // namespace jestrel::net
