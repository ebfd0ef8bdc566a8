#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jestrel/core/config.h"
#include "jestrel/core/errors.h"
#include "jestrel/core/timestamps.h"

namespace jestrel {

class SecretStore;
namespace net {
class HttpTransport;
}

class JokeEngineError : public JestrelError {
public:
    using JestrelError::JestrelError;
};

// One written joke: its text, style key, the provider that wrote it and when.
struct Joke {
    std::string text;
    std::string style;
    std::string source;
    std::string timestamp;  // UTC, e.g. 2026-03-01T14:05:09+00:00

    Joke(std::string text, std::string style, std::string source);
    Json to_dict() const;
};

struct StyleText {
    std::string_view key;
    std::string_view text;
};

// The nineteen styles, both tables in the order the Generate tab lists them.
extern const std::array<StyleText, 19> STYLE_PROMPTS;
extern const std::array<StyleText, 19> STYLE_LABELS;
inline constexpr std::string_view DEFAULT_STYLE = "one_liner";

bool is_style(std::string_view key);
std::string_view style_prompt(std::string_view key);  // empty for an unknown key
std::string_view style_label(std::string_view key);   // the key itself for an unknown key
std::vector<std::string> style_keys_sorted();

extern const std::string_view BASE_PROMPT;      // holds "{count}"
extern const std::string_view PUNCH_UP_PROMPT;

std::string base_prompt(int count);

// Turns a model's reply into at most `count` clean joke lines: the JSON array
// in it when there is one, else its lines longer than 8 characters.
std::vector<std::string> _parse_joke_list(std::string_view content, int count);

// Strips control and direction characters, a list marker, emoji, hashtags,
// surplus white space and wrapping quotes.
std::string clean_joke(std::string_view raw);

// The longest text, in code points, that still counts as a joke once cleaned:
// anything longer is a runaway reply, not a post.
inline constexpr std::size_t MAX_JOKE_LENGTH = 500;
bool is_joke_length(std::string_view cleaned);

// The models a fresh installation writes with: the current small model of each
// service (the settings' defaults say the same).
inline constexpr std::string_view DEFAULT_OPENAI_MODEL = "gpt-6-luna";
inline constexpr std::string_view DEFAULT_ANTHROPIC_MODEL = "claude-haiku-5-5";

// Writes jokes in a style through the chosen provider: the local Ollama server,
// OpenAI, Anthropic, or the built-in offline writers' room.
//
// Thread-safe: called from task and scheduler threads at once. Nothing of a
// request is kept in the object except `last_error`.
class JestrelEngine {
public:
    static constexpr int timeout_seconds = 45;

    explicit JestrelEngine(std::shared_ptr<SharedSettings> settings = nullptr,
                           std::shared_ptr<SecretStore> secrets = nullptr,
                           std::shared_ptr<net::HttpTransport> http = nullptr);

    std::string active_provider() const;
    std::vector<Joke> generate(std::string_view style = DEFAULT_STYLE, int count = 1,
                               const std::vector<std::string>& avoid = {});
    bool can_punch_up() const;
    std::vector<std::string> punch_up(const std::vector<std::string>& drafts, std::string_view style = DEFAULT_STYLE,
                                      std::optional<int> keep = std::nullopt);
    std::string last_error() const;

    std::string _prompt(std::string_view style, int count, const std::vector<std::string>& avoid) const;
    std::vector<std::string> _ask(const std::string& system, const std::string& user, int count,
                                  double temperature = 1.0) const;
    std::vector<std::string> _offline(std::string_view style, int count, const std::vector<std::string>& avoid) const;
    std::vector<std::string> _local_call(const std::string& system, const std::string& user, int count,
                                         double temperature) const;
    std::vector<std::string> _openai_call(const std::string& system, const std::string& user, int count,
                                          double temperature) const;
    std::vector<std::string> _anthropic_call(const std::string& system, const std::string& user, int count,
                                             double temperature) const;

    // Cloud models that refuse a sampling temperature are asked again without
    // one, and remembered for the rest of the process; tests start afresh.
    static void _forget_temperature_refusals();

    const std::shared_ptr<SharedSettings>& settings() const { return settings_; }
    const std::shared_ptr<SecretStore>& secrets() const { return secrets_; }

private:
    std::vector<std::string> call_provider(const std::string& provider, const std::string& system,
                                           const std::string& user, int count, double temperature) const;
    void set_last_error(std::string text);

    std::shared_ptr<SharedSettings> settings_;
    std::shared_ptr<SecretStore> secrets_;
    std::shared_ptr<net::HttpTransport> http_;
    mutable std::mutex last_error_mutex_;
    std::string last_error_;
};

// The punch-up request's user text for already trimmed, non-empty drafts.
std::string punch_up_user_text(const std::vector<std::string>& drafts, std::string_view style, int keep);

}  // namespace jestrel
