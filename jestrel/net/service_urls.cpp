#include "jestrel/net/service_urls.h"

#include <array>
#include <cstdlib>
#include <stdexcept>

namespace jestrel::net {

namespace {

constexpr std::array<ServiceInfo, 11> SERVICES = {{
    {Service::OpenAI, "JESTREL_OPENAI_BASE_URL", "https://api.openai.com"},
    {Service::Anthropic, "JESTREL_ANTHROPIC_BASE_URL", "https://api.anthropic.com"},
    {Service::Gemini, "JESTREL_GEMINI_BASE_URL", "https://generativelanguage.googleapis.com"},
    {Service::ElevenLabs, "JESTREL_ELEVENLABS_BASE_URL", "https://api.elevenlabs.io"},
    {Service::ImgBB, "JESTREL_IMGBB_BASE_URL", "https://api.imgbb.com"},
    {Service::XApi, "JESTREL_X_API_BASE_URL", "https://api.x.com"},
    {Service::XWeb, "JESTREL_X_WEB_BASE_URL", "https://x.com"},
    {Service::Graph, "JESTREL_GRAPH_BASE_URL", "https://graph.facebook.com"},
    {Service::FacebookWeb, "JESTREL_FACEBOOK_WEB_BASE_URL", "https://www.facebook.com"},
    {Service::ThreadsGraph, "JESTREL_THREADS_GRAPH_BASE_URL", "https://graph.threads.net"},
    {Service::ThreadsWeb, "JESTREL_THREADS_WEB_BASE_URL", "https://threads.com"},
}};

std::string_view trim_ascii_space(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view strip_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

}  // namespace

std::span<const ServiceInfo> all_services() { return SERVICES; }

const ServiceInfo& service_info(Service service) {
    for (const ServiceInfo& info : SERVICES)
        if (info.service == service) return info;
    throw std::invalid_argument("unknown service");
}

std::string base_url(Service service) {
    const ServiceInfo& info = service_info(service);
    const std::string name(info.env_var);
    if (const char* value = std::getenv(name.c_str())) {
        const std::string_view chosen = strip_trailing_slashes(trim_ascii_space(value));
        if (!chosen.empty()) return std::string(chosen);
    }
    return std::string(info.default_base);
}

std::string join_service_url(Service service, std::string_view base, std::string_view path) {
    base = strip_trailing_slashes(trim_ascii_space(base));
    while (path.starts_with('/')) path.remove_prefix(1);
    if (path.empty()) return std::string(base);
    if (service == Service::OpenAI && base.ends_with("/v1") && (path == "v1" || path.starts_with("v1/")))
        path.remove_prefix(path == "v1" ? 2 : 3);
    if (path.empty()) return std::string(base);
    std::string url(base);
    url += '/';
    url += path;
    return url;
}

std::string service_url(Service service, std::string_view path) {
    return join_service_url(service, base_url(service), path);
}

}  // namespace jestrel::net
