#include "tests/fakes/fake_writers.h"

namespace jestrel::testing {

void FakeWriter::set_reply(std::string text) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(text);
}

void FakeWriter::set_model(std::string model, ModelRule rule) {
    std::lock_guard lock(mutex_);
    models_[std::move(model)] = rule;
}

std::string FakeWriter::reply() const {
    std::lock_guard lock(mutex_);
    return reply_;
}

ModelRule FakeWriter::rule_for(const std::string& model) const {
    std::lock_guard lock(mutex_);
    const auto it = models_.find(model);
    return it == models_.end() ? ModelRule::Retired : it->second;
}

namespace {

Json body_of(const RecordedRequest& request) {
    try {
        return Json::parse(request.body);
    } catch (const Json::parse_error&) {
        return nullptr;
    }
}

std::string model_of(const Json& body) {
    return body.is_object() && body.contains("model") && body["model"].is_string() ? body["model"].get<std::string>()
                                                                                   : std::string();
}

Reply openai_error(int status, const std::string& message, const Json& param, const Json& code) {
    return Reply::json(
        {{"error", {{"message", message}, {"type", "invalid_request_error"}, {"param", param}, {"code", code}}}},
        status);
}

Reply anthropic_error(int status, const std::string& type, const std::string& message) {
    return Reply::json({{"type", "error"}, {"error", {{"type", type}, {"message", message}}}}, status);
}

}  // namespace

FakeOpenAI::FakeOpenAI()
    : FakeWriter({{"gpt-6-luna", ModelRule::DefaultTemperature},
                  {"gpt-4o-mini", ModelRule::TakesTemperature},
                  {"gpt-5-mini", ModelRule::Retired}}),
      url_(net::Service::OpenAI, service_) {
    service_.on("POST", "/v1/chat/completions", [this](const RecordedRequest& r) { return handle(r); });
}

Reply FakeOpenAI::handle(const RecordedRequest& request) const {
    if (!request.header("Authorization").starts_with("Bearer "))
        return openai_error(401, "You didn't provide an API key.", nullptr, nullptr);
    if (request.header("Authorization") == "Bearer " + std::string(REVOKED_KEY))
        return openai_error(401,
                            "Incorrect API key provided: sk-revo***oked. You can find your API key at "
                            "https://platform.openai.com/account/api-keys.",
                            nullptr, "invalid_api_key");
    const Json body = body_of(request);
    if (!body.is_object() || !body.contains("messages"))
        return openai_error(400, "Missing required parameter: 'messages'.", "messages", "missing_required_parameter");
    const std::string model = model_of(body);
    const ModelRule rule = rule_for(model);
    if (rule == ModelRule::Retired)
        return openai_error(404, "The model `" + model + "` does not exist or you do not have access to it.",
                            nullptr, "model_not_found");
    if (body.contains("temperature")) {
        const bool default_value = body["temperature"].is_number() && body["temperature"].get<double>() == 1.0;
        if (rule == ModelRule::NoTemperature || (rule == ModelRule::DefaultTemperature && !default_value))
            return openai_error(400,
                                "Unsupported value: 'temperature' does not support " + body["temperature"].dump() +
                                    " with this model. Only the default (1) value is supported.",
                                "temperature", "unsupported_value");
    }
    return Reply::json({{"id", "chatcmpl-1"},
                        {"object", "chat.completion"},
                        {"model", model},
                        {"choices",
                         {{{"index", 0},
                           {"message", {{"role", "assistant"}, {"content", reply()}}},
                           {"finish_reason", "stop"}}}}});
}

FakeAnthropic::FakeAnthropic()
    : FakeWriter({{"claude-haiku-5-5", ModelRule::NoTemperature},
                  {"claude-haiku-4-5", ModelRule::TakesTemperature},
                  {"claude-3-5-haiku-latest", ModelRule::Retired}}),
      url_(net::Service::Anthropic, service_) {
    service_.on("POST", "/v1/messages", [this](const RecordedRequest& r) { return handle(r); });
}

Reply FakeAnthropic::handle(const RecordedRequest& request) const {
    if (request.header("x-api-key").empty() || request.header("x-api-key") == REVOKED_KEY)
        return anthropic_error(401, "authentication_error", "invalid x-api-key");
    if (request.header("anthropic-version").empty())
        return anthropic_error(400, "invalid_request_error", "anthropic-version: header is required");
    const Json body = body_of(request);
    if (!body.is_object() || !body.contains("max_tokens") || !body.contains("messages"))
        return anthropic_error(400, "invalid_request_error", "max_tokens: Field required");
    const std::string model = model_of(body);
    const ModelRule rule = rule_for(model);
    if (rule == ModelRule::Retired) return anthropic_error(404, "not_found_error", "model: " + model);
    if (body.contains("temperature") && rule != ModelRule::TakesTemperature)
        return anthropic_error(400, "invalid_request_error", "`temperature` is deprecated for this model.");
    Json content = Json::array();
    if (rule == ModelRule::NoTemperature)
        content.push_back({{"type", "thinking"}, {"thinking", "[\"Not this one.\"]"}, {"signature", "sig"}});
    content.push_back({{"type", "text"}, {"text", reply()}});
    return Reply::json({{"id", "msg_1"},
                        {"type", "message"},
                        {"role", "assistant"},
                        {"model", model},
                        {"content", content},
                        {"stop_reason", "end_turn"}});
}

}  // namespace jestrel::testing
