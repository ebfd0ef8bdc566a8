#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "jestrel/core/errors.h"
#include "jestrel/net/http_client.h"

// The local writer: a generate request to the Ollama server on this machine. The
// address and model are read from the settings file at every call; only loopback
// addresses are used, and no key ever goes along.
namespace jestrel {

inline constexpr std::string_view OFFLINE_MESSAGE = "AI engine is offline. Please start Ollama.";

// The longest a generate request may take, and the probe that decides whether the
// local writer is there at all (it runs on the window thread, so it stays short).
inline constexpr std::chrono::milliseconds LOCAL_AI_TIMEOUT{120'000};
inline constexpr std::chrono::milliseconds LOCAL_AI_PROBE_TIMEOUT{1'500};

// How many characters of an error reply's body the failure message quotes.
inline constexpr std::size_t LOCAL_AI_ERROR_DETAIL_LENGTH = 240;

class LocalAIError : public JestrelError {
public:
    using JestrelError::JestrelError;
};

// Sends `prompt` to the local server and returns its trimmed reply text. The model
// is `model` when given, else the `ollama_model` setting; blank means "llama3.1".
std::string generate_ai(const std::string& prompt, std::optional<std::string> model = std::nullopt);
std::string generate_ai(net::HttpTransport& http, const std::string& prompt,
                        std::optional<std::string> model = std::nullopt);

// True when the local server answers its model list with a status below 400 within
// LOCAL_AI_PROBE_TIMEOUT. Never throws.
bool local_ai_available();
bool local_ai_available(net::HttpTransport& http);

// The generate address that will be used: the `local_ai_url` setting when it is on
// this machine (host exactly "localhost" or "127.0.0.1"), else the default.
std::string local_ai_generate_url();

}  // namespace jestrel
