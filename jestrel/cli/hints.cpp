#include "jestrel/cli/hints.h"

#include <array>

namespace jestrel::cli {

namespace {

struct Hint {
    std::string_view phrase;  // a part of the message
    std::string_view hint;
};

constexpr std::array<Hint, 10> HINTS = {{
    {"no platforms enabled in Accounts",
     "choose where to post with: jestrel config set enabled_platforms '[\"twitter\"]'"},
    {"no Gemini API key", "jestrel secrets set GEMINI_API_KEY"},
    {"no imgbb API key", "jestrel secrets set IMGBB_API_KEY"},
    {"No OpenAI key saved", "jestrel secrets set OPENAI_API_KEY"},
    {"No Anthropic key saved", "jestrel secrets set ANTHROPIC_API_KEY"},
    {"ElevenLabs API key is not set", "jestrel secrets set ELEVENLABS_API_KEY"},
    {"Punching up needs a writer",
     "jestrel secrets set OPENAI_API_KEY (or ANTHROPIC_API_KEY), or start Ollama and: jestrel config set ai_provider "
     "ollama"},
    {"Turn image mode on in the Connectors tab", "jestrel config set image_mode card"},
    {"missing credentials: ",
     "sign in with: jestrel connect PLATFORM, or store each key with: jestrel secrets set NAME ('jestrel secrets "
     "list' names them)"},
    {"add the app details above first",
     "store the app's details with jestrel secrets set NAME ('jestrel secrets list' names them), then: jestrel "
     "connect PLATFORM"},
}};

}  // namespace

std::optional<std::string> hint_for(std::string_view message) {
    for (const Hint& entry : HINTS)
        if (message.find(entry.phrase) != std::string_view::npos) return "hint: " + std::string(entry.hint);
    return std::nullopt;
}

}  // namespace jestrel::cli
