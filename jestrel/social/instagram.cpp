#include "jestrel/social/instagram.h"

#include "jestrel/media/hosting.h"
#include "jestrel/net/service_urls.h"
#include "jestrel/core/text.h"

namespace jestrel {

namespace {

std::string graph_url(const std::string& node_id, std::string_view edge = "") {
    return net::service_url(net::Service::Graph, std::string(InstagramConnector::GRAPH_VERSION) + "/" +
                                                     net::percent_encode(node_id) + std::string(edge));
}

// URL encoding of a file name: everything but ASCII letters, digits and "_.-~/".
std::string quote_path(std::string_view name) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~' || c == '/') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

}  // namespace

std::string InstagramConnector::_image_url(const std::optional<std::filesystem::path>& image_path) const {
    const bool have_image = image_path && !image_path->empty();

    if (std::string fixed = text::trim(secrets_->get("INSTAGRAM_IMAGE_URL")); !fixed.empty()) return fixed;

    std::string base = text::trim(secrets_->get("INSTAGRAM_IMAGE_BASE_URL"));
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!base.empty() && have_image) return base + "/" + quote_path(image_path->filename().string());

    if (have_image) return build_host(settings_, secrets_, http_)->upload(*image_path);

    throw ImageHostError(
        "Instagram needs an image, and Jestrel AI was handed none. Turn image mode on in the Connectors tab.");
}

PostResult InstagramConnector::_publish(const std::string& text, const std::optional<std::filesystem::path>& image_path) {
    const std::string account_id = secrets_->get("INSTAGRAM_BUSINESS_ACCOUNT_ID");
    const std::string token = secrets_->get("INSTAGRAM_ACCESS_TOKEN");
    const std::string image_url = _image_url(image_path);

    // Instagram fetches and processes the image in the background, and refuses
    // to publish a container before it has finished.
    const ContainerPost post{graph_url(account_id, "/media"), {{"image_url", image_url}, {"caption", text}},
                             graph_url(account_id, "/media_publish"), token};
    const ContainerKind kind{"status_code", "status", "Instagram did not return a media container id"};
    return _publish_container(post, kind, [](const std::string& id) { return graph_url(id); });
}

PostResult InstagramConnector::_verify() {
    const std::string account_id = secrets_->get("INSTAGRAM_BUSINESS_ACCOUNT_ID");
    const std::string token = secrets_->get("INSTAGRAM_ACCESS_TOKEN");
    return _read_account_field(graph_url(account_id), token, "username", "Instagram");
}

std::vector<std::string> InstagramConnector::_sensitive_values() const {
    // The picture goes through the image host first; its key may be echoed.
    return {secrets_->get("IMGBB_API_KEY")};
}

}  // namespace jestrel
