#pragma once

#include "jestrel/net/service_urls.h"
#include "jestrel/social/base.h"

// An Instagram business or creator account through the Graph API. Instagram
// never takes an uploaded file: it fetches the image from a public address. So a
// post finds a public address for the local image (_image_url), creates a media
// container, waits until Instagram has processed it, and publishes it. Every post
// needs an image. The test reads the account's user name.
// Credentials: INSTAGRAM_BUSINESS_ACCOUNT_ID and INSTAGRAM_ACCESS_TOKEN; the
// optional INSTAGRAM_IMAGE_URL and INSTAGRAM_IMAGE_BASE_URL are read the same way.
namespace jestrel {

class InstagramConnector : public SocialConnector {
public:
    static constexpr std::string_view NAME = "instagram";
    static constexpr std::string_view GRAPH_VERSION = net::META_GRAPH_VERSION;

    using SocialConnector::SocialConnector;

    std::string name() const override { return std::string(NAME); }
    std::string display_name() const override { return "Instagram"; }
    bool requires_image() const override { return true; }

    // The public address to hand Instagram: the fixed INSTAGRAM_IMAGE_URL, else
    // the file's name under INSTAGRAM_IMAGE_BASE_URL, else an upload to the
    // configured image host. ImageHostError when there is none to give.
    std::string _image_url(const std::optional<std::filesystem::path>& image_path) const;

    PostResult _publish(const std::string& text, const std::optional<std::filesystem::path>& image_path) override;
    PostResult _verify() override;

protected:
    // The image host's key is as secret as the account token.
    std::vector<std::string> _sensitive_values() const override;
};

}  // namespace jestrel
