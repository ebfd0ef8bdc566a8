/*
 * Publishes a local image file at a public address through a host chosen by the `image_host`
 * setting. build_host looks that key up in HOSTS and builds the host through a templated factory,
 * falling back to NullHost for unknown keys. ImgbbHost::upload reads the API key and the file,
 * base64-encodes the bytes, posts them as a form, and reads the address from the JSON reply. Key,
 * file, transport and reply failures are raised as ImageHostError. NullHost fails every upload
 * with setup instructions.
 */
#include "jestrel/media/hosting.h"

#include <stdexcept>
#include <utility>

#include <QByteArray>

#include "jestrel/core/fileio.h"
#include "jestrel/core/logging.h"
#include "jestrel/core/text.h"
#include "jestrel/net/http_client.h"
#include "jestrel/net/service_urls.h"
#include "jestrel/core/secrets.h"

namespace jestrel {

namespace {

constexpr std::string_view KEY_NAME = "IMGBB_API_KEY";

// imgbb takes files up to 32 MB; anything far beyond that is not a card.
constexpr std::size_t MAX_UPLOAD_BYTES = 64u << 20;

// One template stands in for every host kind, so HOSTS can store plain function pointers of type
// HostFactory.
template <typename Host>
std::unique_ptr<ImageHost> make_host(std::shared_ptr<SharedSettings> settings, std::shared_ptr<SecretStore> secrets,
                                     std::shared_ptr<net::HttpTransport> http) {
    return std::make_unique<Host>(std::move(settings), std::move(secrets), std::move(http));
}

// Truth as the service's JSON means it: false, null, 0, "" and empty containers are false.
bool truthy(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_null()) return false;
    // Strings, arrays and objects count as true whenever non-empty, so the string "0" is true even
    // though the number 0 is false.
    return !value.empty();  // strings, arrays and objects
}

// Returns null for non-objects as well as for absent names, so chained lookups on a string or
// array reply stay null-checked rather than throwing.
const Json* member(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// Strings come back unquoted and other values as their JSON text, so a numeric message 400 becomes
// "400".
std::string json_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

}  // namespace

const std::array<HostEntry, 2> HOSTS = {{
    {ImgbbHost::NAME, &make_host<ImgbbHost>},
    {NullHost::NAME, &make_host<NullHost>},
}};

ImageHost::ImageHost(std::shared_ptr<SharedSettings> settings, std::shared_ptr<SecretStore> secrets,
                     std::shared_ptr<net::HttpTransport> http)
    : settings_(std::move(settings)),
      secrets_(std::move(secrets)),
      http_(http ? std::move(http) : net::shared_http_client()) {
    if (!settings_ || !secrets_) throw std::invalid_argument("an image host needs the settings and the secret store");
}

std::string NullHost::upload(const std::filesystem::path&) {
    throw ImageHostError(
        "Instagram can only post an image it can download over the public internet, and Jestrel AI has nowhere to "
        "put it yet. Open the Connectors tab and add a free imgbb API key (Image host), or set "
        "INSTAGRAM_IMAGE_BASE_URL if you already host your cards somewhere.");
}

std::string ImgbbHost::endpoint() { return net::service_url(net::Service::ImgBB, "/1/upload"); }

bool ImgbbHost::is_configured() const { return !secrets_->get(KEY_NAME).empty(); }

std::string ImgbbHost::upload(const std::filesystem::path& path) {
    const std::string key = secrets_->get(KEY_NAME);
    if (key.empty()) throw ImageHostError("no imgbb API key - add one in the Connectors tab");
    std::error_code ec;
    // The error_code overload turns a missing or inaccessible path into false instead of a
    // filesystem_error.
    if (!std::filesystem::is_regular_file(path, ec)) throw ImageHostError("no such image: " + path.string());
    const std::optional<std::string> bytes = read_file(path, MAX_UPLOAD_BYTES);
    if (!bytes) throw ImageHostError("could not read image: " + path.string());

    // fromRawData wraps the string's buffer without copying; toBase64 then builds an independent
    // copy.
    const QByteArray encoded = QByteArray::fromRawData(bytes->data(), static_cast<qsizetype>(bytes->size())).toBase64();
    net::HttpResponse reply;
    try {
        // raise_for_status is off so non-2xx replies still reach the JSON checks below, where
        // imgbb's own error message is read.
        reply = http_->send({
            .method = "POST",
            .url = endpoint(),
            .form = net::Fields{{"key", key},
                                {"name", path.stem().string()},
                                {"image", std::string(encoded.constData(), static_cast<std::size_t>(encoded.size()))}},
            .timeout = timeout,
            .raise_for_status = false,
        });
    } catch (const net::HttpError& e) {
        throw ImageHostError("imgbb upload failed: " + std::string(e.what()));
    }

    const std::string status = std::to_string(reply.status);
    // With no callback and exceptions off, malformed text yields a discarded value instead of
    // throwing.
    const Json data = Json::parse(reply.text(), nullptr, false);
    if (data.is_discarded()) throw ImageHostError("imgbb returned HTTP " + status + " (not JSON)");

    const Json* success = member(data, "success");
    if (!success || !truthy(*success)) {
        const Json* error = member(data, "error");
        const Json* message = error ? member(*error, "message") : nullptr;
        const std::string reason =
            message && truthy(*message) ? text::without_secret(json_text(*message), key) : "HTTP " + status;
        throw ImageHostError("imgbb rejected the upload: " + reason);
    }
    const Json* info = member(data, "data");
    const Json* url = info ? member(*info, "url") : nullptr;
    if (!url || !url->is_string() || url->get<std::string>().empty()) throw ImageHostError("imgbb returned no URL");

    const std::string address = url->get<std::string>();
    logging::info("hosted %s at %s", path.filename().string(), address);
    return address;
}

std::unique_ptr<ImageHost> build_host(std::shared_ptr<SharedSettings> settings, std::shared_ptr<SecretStore> secrets,
                                      std::shared_ptr<net::HttpTransport> http) {
    // With null settings the key defaults to imgbb, and the ImageHost constructor then rejects the
    // null pointer with invalid_argument.
    const Json setting = settings ? settings->get("image_host") : Json();
    std::string key = setting.is_string() ? setting.get<std::string>() : std::string();
    if (key.empty()) key = ImgbbHost::NAME;
    for (const HostEntry& entry : HOSTS)
        if (entry.key == key) return entry.make(std::move(settings), std::move(secrets), std::move(http));
    // Any key not in HOSTS, e.g. "flickr", yields a NullHost.
    return make_host<NullHost>(std::move(settings), std::move(secrets), std::move(http));
}

}  // namespace jestrel
