#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "tests/fakes/fake_server.h"

namespace jestrel::testing {

// A local Ollama server: POST /api/generate answers {"model", "response", "done"}
// with the configured reply text, GET /api/tags lists one model. Tests override
// either path through service().on(...).
//
//     FakeOllama ollama;              // inside a TempHomeTest
//     ollama.install_in_settings();   // the local writer now talks to it
//     ollama.set_reply(R"(["a joke"])");
class FakeOllama {
public:
    FakeOllama();

    FakeService& service() { return service_; }
    // "http://127.0.0.1:PORT/api/generate"
    std::string generate_url() const { return service_.url("/api/generate"); }

    // The "response" text of later generate answers.
    void set_reply(std::string text);

    // Saves local_ai_url = generate_url() in the settings file of JESTREL_HOME.
    void install_in_settings() const;

    std::vector<RecordedRequest> generate_requests() const { return service_.requests_to("POST", "/api/generate"); }

private:
    FakeService service_;
    mutable std::mutex mutex_;
    std::string reply_ = "[\"local joke\"]";
};

}  // namespace jestrel::testing
