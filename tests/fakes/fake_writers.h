#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/fakes/fake_server.h"

// Loopback stand-ins for the two cloud writers, answering as the services do
// today: a model they no longer serve is refused with their "not found" error,
// and their newest small models refuse a sampling temperature (OpenAI's only
// accepts the default 1, Anthropic's takes none at all). Each points its
// service's base address at itself for its lifetime.
//
//     FakeOpenAI openai;
//     openai.set_reply(R"(["a joke"])");
//     ... generate through the engine ...
//     EXPECT_FALSE(openai.service().last_request().json().contains("temperature"));
namespace jestrel::testing {

// A key both stand-ins refuse, as the services refuse a revoked key (401).
inline constexpr const char* REVOKED_KEY = "sk-revoked";

// What a stand-in does with a model name.
enum class ModelRule {
    TakesTemperature,     // any temperature
    DefaultTemperature,   // only the default of 1 (OpenAI's reasoning models)
    NoTemperature,        // none at all
    Retired,              // the service no longer knows it
};

class FakeWriter {
public:
    FakeService& service() { return service_; }
    // The joke text of later answers.
    void set_reply(std::string text);
    void set_model(std::string model, ModelRule rule);
    std::vector<RecordedRequest> requests() const { return service_.requests(); }

protected:
    explicit FakeWriter(std::map<std::string, ModelRule> models) : models_(std::move(models)) {}
    std::string reply() const;
    // The rule for a model; Retired for one the service never served.
    ModelRule rule_for(const std::string& model) const;

    mutable std::mutex mutex_;
    std::map<std::string, ModelRule> models_;
    std::string reply_ = "[\"A cloud joke lands here.\"]";
    // Last, so the server stops before the state its handlers read goes away.
    FakeService service_;
};

// OpenAI chat completions: gpt-6-luna (default temperature only), gpt-4o-mini
// (any temperature, until it leaves the API), gpt-5-mini (shut down).
class FakeOpenAI : public FakeWriter {
public:
    FakeOpenAI();

private:
    Reply handle(const RecordedRequest& request) const;
    ScopedServiceUrl url_;
};

// Anthropic messages: claude-haiku-5-5 (no temperature; thinks first, so its
// answer opens with a thinking block), claude-haiku-4-5 (any temperature),
// claude-3-5-haiku-latest (retired).
class FakeAnthropic : public FakeWriter {
public:
    FakeAnthropic();

private:
    Reply handle(const RecordedRequest& request) const;
    ScopedServiceUrl url_;
};

}  // namespace jestrel::testing
