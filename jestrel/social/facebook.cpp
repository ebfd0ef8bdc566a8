#include "jestrel/social/facebook.h"

#include "jestrel/net/service_urls.h"

namespace jestrel {

namespace {

// The Graph address of a path under one node; the id is encoded so that an odd
// value cannot reach another path or a query string.
std::string graph_url(const std::string& node_id, std::string_view edge = "") {
    return net::service_url(net::Service::Graph, std::string(FacebookConnector::GRAPH_VERSION) + "/" +
                                                     net::percent_encode(node_id) + std::string(edge));
}

std::string image_content_type(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".gif") return "image/gif";
    if (ext == ".webp") return "image/webp";
    return "application/octet-stream";
}

}  // namespace

PostResult FacebookConnector::_publish(const std::string& text, const std::optional<std::filesystem::path>& image_path) {
    const std::string page_id = secrets_->get("FACEBOOK_PAGE_ID");
    const std::string token = secrets_->get("FACEBOOK_PAGE_ACCESS_TOKEN");

    net::HttpRequest request;
    request.method = "POST";
    if (image_path && !image_path->empty()) {
        std::string bytes = _read_image(*image_path);
        request.url = graph_url(page_id, "/photos");
        request.multipart = {
            net::MultipartPart::field("caption", text),
            net::MultipartPart::field("access_token", token),
            net::MultipartPart::file("source", std::move(bytes), image_path->filename().string(),
                                     image_content_type(*image_path)),
        };
    } else {
        request.url = graph_url(page_id, "/feed");
        request.form = net::Fields{{"message", text}, {"access_token", token}};
    }
    const net::HttpResponse response = _send(std::move(request));
    const Json answer = _parse_json(response);

    if (std::optional<std::string> error = _answer_error(answer, response)) return PostResult::failure(name(), *error);
    if (response.status >= 400) return PostResult::failure(name(), _body_excerpt(response));
    _expect_object(answer, "Facebook");

    // A photo post answers with the photo's "id" and the feed post's "post_id";
    // the feed post is what people see and link to.
    std::string post_id = _member_text(answer, "post_id");
    if (post_id.empty()) post_id = _member_text(answer, "id");
    std::optional<std::string> permalink;
    if (!post_id.empty()) permalink = net::base_url(net::Service::FacebookWeb) + "/" + post_id;
    return PostResult::ok(name(), post_id, permalink);
}

PostResult FacebookConnector::_verify() {
    const std::string page_id = secrets_->get("FACEBOOK_PAGE_ID");
    const std::string token = secrets_->get("FACEBOOK_PAGE_ACCESS_TOKEN");
    return _read_account_field(graph_url(page_id), token, "name", "Facebook");
}

}  // namespace jestrel
