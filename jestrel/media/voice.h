#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jestrel/core/config.h"
#include "jestrel/core/errors.h"

namespace jestrel {

class SecretStore;
namespace net {
class HttpTransport;
}

class VoiceStudioError : public JestrelError {
public:
    using JestrelError::JestrelError;
};

// One voice of the user's ElevenLabs account, as the Voice panel offers it.
struct VoiceEntry {
    std::string voice_id;
    std::string name;  // the voice id again when the service gives no name

    bool operator==(const VoiceEntry&) const = default;
};

// Speaks jokes through ElevenLabs text-to-speech and saves them as MP3 files in
// AUDIO_DIR. The key (ELEVENLABS_API_KEY) is read at each call and the voice
// (`elevenlabs_voice_id`) from the current settings record, so a change made
// elsewhere takes effect at the next call.
//
// Both calls block for the whole request (up to `timeout`); run them off the
// window thread. Nothing is shared between calls.
class VoiceStudio {
public:
    static constexpr std::chrono::seconds timeout{90};

    // `settings` and `secrets` are required; `http` defaults to the process's client.
    VoiceStudio(std::shared_ptr<SharedSettings> settings, std::shared_ptr<SecretStore> secrets,
                std::shared_ptr<net::HttpTransport> http = nullptr);

    bool is_configured() const;

    // The account's voices in the service's order. A refusal (status >= 400) is the
    // HTTP client's HttpStatusError; an entry without "voice_id" fails the call.
    std::vector<VoiceEntry> voices() const;

    // Speaks `text` exactly as given and returns the MP3 file written:
    // AUDIO_DIR/jestrel-<id or "draft">-<audio slug>.mp3, replacing an earlier one.
    // Nothing is written unless the service accepted the request.
    std::filesystem::path speak(std::string_view text, std::optional<long long> joke_id = std::nullopt) const;

private:
    std::string require_key() const;

    std::shared_ptr<SharedSettings> settings_;
    std::shared_ptr<SecretStore> secrets_;
    std::shared_ptr<net::HttpTransport> http_;
};

// The file-name slug of spoken jokes: lower case, each run of characters other
// than a-z and 0-9 becomes one "-", "-" stripped from both ends, at most 40
// characters, "jestrel" when nothing is left.
std::string _audio_slug(std::string_view text);

}  // namespace jestrel
