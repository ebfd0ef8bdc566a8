#pragma once

#include "jestrel/net/service_urls.h"
#include "jestrel/social/base.h"

// A Facebook Page through the Graph API: a photo post with the caption when
// given an image, a plain feed post otherwise. The test reads the Page's name.
// Credentials: FACEBOOK_PAGE_ID and FACEBOOK_PAGE_ACCESS_TOKEN.
namespace jestrel {

class FacebookConnector : public SocialConnector {
public:
    static constexpr std::string_view NAME = "facebook";
    static constexpr std::string_view GRAPH_VERSION = net::META_GRAPH_VERSION;

    using SocialConnector::SocialConnector;

    std::string name() const override { return std::string(NAME); }
    std::string display_name() const override { return "Facebook"; }

    PostResult _publish(const std::string& text, const std::optional<std::filesystem::path>& image_path) override;
    PostResult _verify() override;
};

}  // namespace jestrel
