#include "tests/fakes/fake_ollama.h"

namespace jestrel::testing {

FakeOllama::FakeOllama() {
    service_.on("POST", "/api/generate", [this](const RecordedRequest& request) {
        std::lock_guard lock(mutex_);
        const Json sent = Json::parse(request.body, nullptr, false);
        Json answer = Json::object();
        answer["model"] = sent.is_object() ? sent.value("model", "") : "";
        answer["created_at"] = "2024-01-01T00:00:00Z";
        answer["response"] = reply_;
        answer["done"] = true;
        return Reply::json(answer);
    });
    service_.on("GET", "/api/tags", Reply::json({{"models", Json::array({{{"name", "llama3.1:latest"}}})}}));
}

void FakeOllama::set_reply(std::string text) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(text);
}

void FakeOllama::install_in_settings() const {
    Settings settings = Settings::load();
    settings.set("local_ai_url", generate_url());
    settings.save();
}

}  // namespace jestrel::testing
