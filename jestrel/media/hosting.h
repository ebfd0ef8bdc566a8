#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "jestrel/core/config.h"
#include "jestrel/core/errors.h"

namespace jestrel {

class SecretStore;
namespace net {
class HttpTransport;
}

// Putting a local image at a public address failed. Instagram fetches every
// image it publishes from the open web, so its connector reports these.
class ImageHostError : public JestrelError {
public:
    using JestrelError::JestrelError;
};

// A place that publishes a local image file and hands back its public address.
// Hosts are built per upload (build_host) and keep nothing between calls.
class ImageHost {
public:
    static constexpr std::string_view NAME = "base";
    static constexpr std::chrono::seconds timeout{60};

    ImageHost(std::shared_ptr<SharedSettings> settings, std::shared_ptr<SecretStore> secrets,
              std::shared_ptr<net::HttpTransport> http = nullptr);
    virtual ~ImageHost() = default;
    ImageHost(const ImageHost&) = delete;
    ImageHost& operator=(const ImageHost&) = delete;

    // The host's key in HOSTS ("base" for the base itself).
    virtual std::string_view name() const { return NAME; }
    virtual bool is_configured() const { return false; }
    // The public address of the uploaded file; ImageHostError on any failure.
    virtual std::string upload(const std::filesystem::path& path) = 0;

protected:
    std::shared_ptr<SharedSettings> settings_;
    std::shared_ptr<SecretStore> secrets_;
    std::shared_ptr<net::HttpTransport> http_;
};

// No host set up: every upload fails with an instruction for the user.
class NullHost : public ImageHost {
public:
    static constexpr std::string_view NAME = "none";
    using ImageHost::ImageHost;

    std::string_view name() const override { return NAME; }
    bool is_configured() const override { return false; }
    std::string upload(const std::filesystem::path& path) override;
};

// imgbb: one key (IMGBB_API_KEY), one form POST with the file in base64, one
// public address. Files are sent unchanged, PNG cards and JPEG pictures alike.
class ImgbbHost : public ImageHost {
public:
    static constexpr std::string_view NAME = "imgbb";
    using ImageHost::ImageHost;

    std::string_view name() const override { return NAME; }
    bool is_configured() const override;
    std::string upload(const std::filesystem::path& path) override;

    // The imgbb API host with "/1/upload".
    static std::string endpoint();
};

using HostFactory = std::unique_ptr<ImageHost> (*)(std::shared_ptr<SharedSettings>, std::shared_ptr<SecretStore>,
                                                   std::shared_ptr<net::HttpTransport>);

struct HostEntry {
    std::string_view key;
    HostFactory make;
};

// Host key (the `image_host` setting) to host kind, in the order the chooser lists them.
extern const std::array<HostEntry, 2> HOSTS;

// The host the `image_host` setting names ("imgbb" when absent or empty); a key
// not in HOSTS gives a NullHost.
std::unique_ptr<ImageHost> build_host(std::shared_ptr<SharedSettings> settings, std::shared_ptr<SecretStore> secrets,
                                      std::shared_ptr<net::HttpTransport> http = nullptr);

}  // namespace jestrel
