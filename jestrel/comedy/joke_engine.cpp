#include "jestrel/comedy/joke_engine.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <random>
#include <set>

#include "jestrel/comedy/jestrel_reactor.h"
#include "jestrel/comedy/local_ai.h"
#include "jestrel/net/http_client.h"
#include "jestrel/net/service_urls.h"
#include "jestrel/comedy/offline_jokes.h"
#include "jestrel/core/logging.h"
#include "jestrel/core/secrets.h"
#include "jestrel/core/text.h"

namespace jestrel {

// ---- The system's own texts ----

const std::string_view BASE_PROMPT = R"PROMPT(You are Jestrel AI, a world-class stand-up comedian built by Orbenvale.
Your voice is smart-silly and studio-grade: tight writing, surprising turns, zero filler.

How to actually be funny:
- One idea per joke. One turn. Cut the sentence the instant it lands.
- Put the punch at the end. The funniest word should be the last word you say.
- Be specific. A named, concrete thing beats a category every time - "a Honda Civic" over "a car",
  "nine kinds of bread" over "a lot of bread". Specificity is where the laugh lives.
- The turn should be surprising but, one second later, inevitable.
- Never explain the joke, never tag it with a second punchline, never wink at the audience.
- No telegraphing. If the listener can finish the sentence, rewrite it.
- Cut intensifiers: very, really, so, literally, just. They soften the hit.
- Earn the laugh with an observation, not with a shocking word.

Hard rules:
- Never political, sexual, hateful, dark, or mean-spirited about real people.
- No emoji, no hashtags, no quotation marks around the joke, no preamble.
- Max 240 characters so it fits every social platform.
- Each joke must land on its own without context.
Return ONLY a JSON array of {count} strings, nothing else.)PROMPT";

const std::string_view PUNCH_UP_PROMPT = R"PROMPT(You are the punch-up writer in the Jestrel AI writers' room.

You are handed rough drafts. Your job is not to write new jokes - it is to make
these land harder. Keep each premise. Sharpen the telling.

How to punch up a joke:
- Move the funniest word to the very end. If the punch is buried mid-sentence,
  restructure the whole line so it arrives last.
- Cut every word that is not load-bearing. Setups are almost always too long.
  If a joke still works with a word removed, it was never doing anything.
- Swap vague nouns for specific ones. "a car" becomes "a Corolla". Specificity
  is where the laugh lives.
- Delete intensifiers and hedges: very, really, just, so, literally, kind of.
- Kill any second punchline. One joke, one turn, then stop.
- If the setup telegraphs the ending, hide the tell.
- Never explain, never wink, never tag it with a comment.

Hard rules, unchanged:
- Never political, sexual, hateful, dark, or mean-spirited about real people.
- No emoji, no hashtags, no quotation marks, no preamble, no numbering.
- Max 240 characters.

Return ONLY a JSON array of strings, nothing else.)PROMPT";

const std::array<StyleText, 19> STYLE_LABELS = {{
    {"one_liner", "One-Liner"},
    {"misdirection", "Misdirection"},
    {"roast", "Friendly Roast"},
    {"self_burn", "Self-Burn"},
    {"observational", "Observational"},
    {"shower_thought", "Shower Thought"},
    {"absurdist", "Absurdist"},
    {"dad_joke", "Dad Joke"},
    {"audio_engineer", "Audio Engineer"},
    {"musician", "Band Life"},
    {"tech", "Tech / AI"},
    {"work_life", "Work Life"},
    {"trading", "Trading"},
    {"money", "Money"},
    {"daily_life", "Daily Life"},
    {"food", "Food"},
    {"pets", "Pets"},
    {"fitness", "Fitness"},
    {"trending", "Trending"},
}};

const std::array<StyleText, 19> STYLE_PROMPTS = {{
    {"one_liner",
     "Write one sharp stand-up one-liner. Setup and punchline in a single breath. The last word should be the funniest word in the sentence."},
    {"misdirection",
     "Write a joke that walks the listener confidently in one direction and then turns hard. The setup must sound completely sincere - the laugh comes from how late they realise it was not."},
    {"roast",
     "Write a friendly roast of an inanimate object or a harmless habit. Give the thing a personality and an ego, then puncture it. Playful, never mean about real people."},
    {"self_burn",
     "Write a self-deprecating joke. Admit something small and true, then land on a detail that makes it worse in a way the listener recognises in themselves. Rueful, not sad."},
    {"observational",
     "Write an observational joke about ordinary life that makes people say 'it's so true'. Name a specific thing everybody has seen but nobody has said out loud."},
    {"shower_thought",
     "Write a joke shaped like a small philosophical realisation - the kind that arrives in the shower. It should be genuinely true first and funny second."},
    {"absurdist",
     "Write a joke with completely surreal content but airtight internal logic. Deliver the impossible thing in a flat, reasonable tone, as if it obviously happened."},
    {"dad_joke",
     "Write a groan-worthy pun or wordplay joke. The double meaning must be clean and land on the final beat. Proud of itself, entirely unashamed."},
    {"audio_engineer",
     "Write a joke about studio life from behind the desk: mixing, mastering, cables, gain staging, monitors, clients with opinions. Specific enough that an engineer nods."},
    {"musician",
     "Write a joke about being in a band: rehearsals, load-in, the bass player, soundcheck, merch, creative differences. Affectionate about the grind."},
    {"tech",
     "Write a joke about technology, coding or AI that a smart person would actually laugh at. Avoid jargon a normal person could not follow."},
    {"work_life",
     "Write a joke about office life: meetings, Slack, managers, corporate language, the quarterly everything. Punch at the process, never at coworkers."},
    {"trading",
     "Write a joke about trading, charts or markets. Punch up at the market and at your own decisions, never at people who lost money."},
    {"money",
     "Write a joke about everyday money: subscriptions, budgets, groceries, payday, the savings account you keep checking. Broke-but-cheerful, never bleak."},
    {"daily_life",
     "Write a joke about a mundane situation: groceries, laundry, traffic, mornings, the mail. Find the specific small absurdity everyone has lived."},
    {"food",
     "Write a joke about cooking, eating or restaurants. Be specific about the food - a named thing is funnier than 'dinner'."},
    {"pets",
     "Write a joke about dogs or cats behaving exactly like themselves. Treat the animal as a character with motives and a schedule."},
    {"fitness",
     "Write a joke about the gym, running, sleep or trying to be healthy. The comedy is in the gap between the plan and the person."},
    {"trending",
     "Write a joke about a broadly relatable modern trend: streaming, group chats, smart devices, algorithms, AI hype. Must still make sense in a year."},
}};

namespace {

template <std::size_t N>
const StyleText* find_in(const std::array<StyleText, N>& table, std::string_view key) {
    for (const StyleText& entry : table)
        if (entry.key == key) return &entry;
    return nullptr;
}

using text::py::is_decimal_digit;
using text::py::is_word_char;
bool is_pictograph(char32_t cp) { return (cp >= 0x1F000 && cp <= 0x1FAFF) || (cp >= 0x2600 && cp <= 0x27BF); }

std::u32string strip_chars(std::u32string_view s, char32_t c) {
    std::size_t begin = 0, end = s.size();
    while (begin < end && s[begin] == c) ++begin;
    while (end > begin && s[end - 1] == c) --end;
    return std::u32string(s.substr(begin, end - begin));
}

std::u32string strip_space(std::u32string_view s) {
    std::size_t begin = 0, end = s.size();
    while (begin < end && text::is_space(s[begin])) ++begin;
    while (end > begin && text::is_space(s[end - 1])) --end;
    return std::u32string(s.substr(begin, end - begin));
}

// A leading "12." / "3)" / "-" / "*" / "•" with the white space around it.
std::size_t list_marker_length(std::u32string_view s) {
    std::size_t i = 0;
    while (i < s.size() && text::is_space(s[i])) ++i;
    std::size_t after;
    if (i < s.size() && (s[i] == U'-' || s[i] == U'*' || s[i] == U'\u2022')) {
        after = i + 1;
    } else {
        std::size_t digits = i;
        while (digits < s.size() && is_decimal_digit(s[digits])) ++digits;
        if (digits == i || digits >= s.size() || (s[digits] != U'.' && s[digits] != U')')) return 0;
        after = digits + 1;
    }
    while (after < s.size() && text::is_space(s[after])) ++after;
    return after;
}

std::string json_element_text(const Json& element) {
    if (element.is_string()) return element.get<std::string>();
    if (element.is_number() || element.is_boolean()) return element.dump();
    return std::string();  // null, lists and objects carry no joke
}

std::vector<std::string> first(std::vector<std::string> items, int count) {
    if (count >= 0 && items.size() > static_cast<std::size_t>(count)) items.resize(static_cast<std::size_t>(count));
    return items;
}

std::mt19937_64& random_source() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return generator;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

std::string setting_text(const Json& value, std::string_view fallback) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return std::string(fallback);
    return value.dump();
}

}  // namespace

bool is_style(std::string_view key) { return find_in(STYLE_PROMPTS, key) != nullptr; }

std::string_view style_prompt(std::string_view key) {
    const StyleText* entry = find_in(STYLE_PROMPTS, key);
    return entry ? entry->text : std::string_view();
}

std::string_view style_label(std::string_view key) {
    const StyleText* entry = find_in(STYLE_LABELS, key);
    return entry ? entry->text : key;
}

std::vector<std::string> style_keys_sorted() {
    std::vector<std::string> keys;
    for (const StyleText& entry : STYLE_PROMPTS) keys.emplace_back(entry.key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::string base_prompt(int count) { return replace_all(std::string(BASE_PROMPT), "{count}", std::to_string(count)); }

// ---- Joke ----

Joke::Joke(std::string text_, std::string style_, std::string source_)
    : text(std::move(text_)), style(std::move(style_)), source(std::move(source_)), timestamp(utc_timestamp_now()) {}

Json Joke::to_dict() const {
    return Json{{"text", text}, {"style", style}, {"source", source}, {"timestamp", timestamp}};
}

// ---- Reply parsing ----

std::string clean_joke(std::string_view raw) {
    // Controls go first: a model (or whoever answers in its place) can hide escape
    // sequences, NUL or a direction override in a reply, and none of them belongs
    // in a post. White-space controls stay to be collapsed into blanks below.
    std::u32string s = text::to_code_points(text::drop_invalid_utf8(raw));
    std::erase_if(s, [](char32_t cp) {
        return (text::is_control(cp) && !text::is_space(cp)) || text::is_direction_control(cp);
    });
    s = strip_space(s);
    s.erase(0, list_marker_length(s));

    std::u32string kept;
    kept.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (is_pictograph(s[i])) continue;
        kept += s[i];
    }
    // Hashtags go after the pictographs, as a pictograph may sit between "#" and a word.
    std::u32string untagged;
    untagged.reserve(kept.size());
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (kept[i] == U'#' && i + 1 < kept.size() && is_word_char(kept[i + 1])) {
            ++i;
            while (i + 1 < kept.size() && is_word_char(kept[i + 1])) ++i;
            continue;
        }
        untagged += kept[i];
    }
    std::u32string collapsed;
    collapsed.reserve(untagged.size());
    for (std::size_t i = 0; i < untagged.size(); ++i) {
        if (text::is_space(untagged[i])) {
            while (i + 1 < untagged.size() && text::is_space(untagged[i + 1])) ++i;
            collapsed += U' ';
        } else {
            collapsed += untagged[i];
        }
    }
    collapsed = strip_space(collapsed);
    collapsed = strip_space(strip_chars(strip_chars(collapsed, U'"'), U'\''));
    return text::from_code_points(collapsed);
}

namespace {

// A runaway line is told without cleaning it (several passes over what may be
// megabytes): cleaning removes no ASCII letter that is not part of a hashtag, so
// a line without "#" holding more letters than a joke may have stays too long.
bool certainly_too_long(std::string_view raw) {
    if (raw.size() <= MAX_JOKE_LENGTH || raw.find('#') != std::string_view::npos) return false;
    std::size_t letters = 0;
    for (char c : raw)
        if (((c | 0x20) >= 'a' && (c | 0x20) <= 'z') && ++letters > MAX_JOKE_LENGTH) return true;
    return false;
}

}  // namespace

bool is_joke_length(std::string_view cleaned) {
    std::size_t code_points = 0;
    for (std::size_t pos = 0; pos < cleaned.size() && code_points <= MAX_JOKE_LENGTH; ++code_points)
        text::next_code_point(cleaned, pos);
    return code_points <= MAX_JOKE_LENGTH;
}

std::vector<std::string> _parse_joke_list(std::string_view content_bytes, int count) {
    const std::string content = text::trim(text::drop_invalid_utf8(content_bytes));
    const std::size_t open = content.find('[');
    const std::size_t close = content.rfind(']');
    if (open != std::string::npos && close != std::string::npos && close > open) {
        const Json parsed =
            Json::parse(std::string_view(content).substr(open, close - open + 1), nullptr, /*allow_exceptions=*/false);
        if (parsed.is_array()) {
            std::vector<std::string> jokes;
            for (const Json& element : parsed) {
                const std::string item = json_element_text(element);
                if (certainly_too_long(item) || text::trim(item).empty()) continue;
                std::string cleaned = clean_joke(item);
                if (!is_joke_length(cleaned)) continue;
                jokes.push_back(std::move(cleaned));
                if (static_cast<int>(jokes.size()) >= count) break;
            }
            return first(std::move(jokes), count);
        }
    }
    std::vector<std::string> jokes;
    for (const std::string& line : text::split_lines(content)) {
        if (certainly_too_long(line)) continue;
        std::string cleaned = clean_joke(line);
        std::size_t code_points = 0;
        for (std::size_t pos = 0; pos < cleaned.size(); ++code_points) text::next_code_point(cleaned, pos);
        if (code_points > 8 && is_joke_length(cleaned)) jokes.push_back(std::move(cleaned));
        if (static_cast<int>(jokes.size()) >= count) break;
    }
    return first(std::move(jokes), count);
}

std::string punch_up_user_text(const std::vector<std::string>& drafts, std::string_view style, int keep) {
    std::string instruction;
    if (drafts.size() == 1) {
        instruction = "Punch up this draft. Return a JSON array of exactly 1 string.";
    } else {
        instruction = "Choose the " + std::to_string(keep) + " funniest of these " + std::to_string(drafts.size()) +
                      " drafts and punch each one up. Judge on the laugh, not the topic. Return a JSON array of "
                      "exactly " +
                      std::to_string(keep) + " strings.";
    }
    std::string listing;
    for (std::size_t i = 0; i < drafts.size(); ++i)
        listing += (i ? "\n" : "") + std::to_string(i + 1) + ". " + drafts[i];
    return instruction + "\n\nThe voice to keep:\n" + std::string(style_prompt(style)) + "\n\nDrafts:\n" + listing;
}

// ---- Engine ----

JestrelEngine::JestrelEngine(std::shared_ptr<SharedSettings> settings, std::shared_ptr<SecretStore> secrets,
                             std::shared_ptr<net::HttpTransport> http)
    : settings_(settings ? std::move(settings) : std::make_shared<SharedSettings>(
                                                     std::make_shared<Settings>(Settings::load()))),
      secrets_(secrets ? std::move(secrets) : std::make_shared<SecretStore>()),
      http_(http ? std::move(http) : net::shared_http_client()) {}

std::string JestrelEngine::active_provider() const {
    const Json setting = settings_->get("ai_provider", "auto");
    std::string choice = setting.is_string() ? setting.get<std::string>() : std::string();
    choice = text::trim(choice);
    std::transform(choice.begin(), choice.end(), choice.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (choice == "offline") return "offline";
    if (choice == "openai") return secrets_->has("OPENAI_API_KEY") ? "openai" : "offline";
    if (choice == "anthropic") return secrets_->has("ANTHROPIC_API_KEY") ? "anthropic" : "offline";
    if (choice == "ollama") return "ollama";
    if (local_ai_available()) return "ollama";
    if (secrets_->has("OPENAI_API_KEY")) return "openai";
    if (secrets_->has("ANTHROPIC_API_KEY")) return "anthropic";
    return "offline";
}

bool JestrelEngine::can_punch_up() const { return active_provider() != "offline"; }

std::string JestrelEngine::last_error() const {
    std::lock_guard lock(last_error_mutex_);
    return last_error_;
}

void JestrelEngine::set_last_error(std::string text) {
    std::lock_guard lock(last_error_mutex_);
    last_error_ = std::move(text);
}

std::string JestrelEngine::_prompt(std::string_view style, int count, const std::vector<std::string>& avoid) const {
    std::string_view style_text = style_prompt(style);
    if (style_text.empty()) style_text = style_prompt(DEFAULT_STYLE);
    std::string prompt = base_prompt(count) + "\n\n" + std::string(style_text);
    if (count > 1) prompt += "\nWrite " + std::to_string(count) + " different jokes, each in a distinct direction.";
    if (!avoid.empty()) {
        prompt += "\n\nDo not repeat, rephrase, or reuse the premise of these recent jokes:";
        const std::size_t shown = std::min<std::size_t>(avoid.size(), 25);
        for (std::size_t i = 0; i < shown; ++i) prompt += "\n- " + avoid[i];
    }
    return prompt;
}

std::vector<std::string> JestrelEngine::_offline(std::string_view style, int count,
                                                 const std::vector<std::string>& avoid) const {
    const OfflineStyle* own_style = offline_jokes_for(style);
    if (!own_style) own_style = offline_jokes_for(DEFAULT_STYLE);
    std::vector<std::string_view> own(own_style->jokes.begin(), own_style->jokes.end());
    std::vector<std::string_view> others;
    for (const OfflineStyle& entry : OFFLINE_JOKES)
        if (&entry != own_style) others.insert(others.end(), entry.jokes.begin(), entry.jokes.end());
    std::shuffle(own.begin(), own.end(), random_source());
    std::shuffle(others.begin(), others.end(), random_source());

    const auto avoided = [&](std::string_view joke) {
        return std::find(avoid.begin(), avoid.end(), joke) != avoid.end();
    };
    std::vector<std::string> picks;
    const auto take = [&](const std::vector<std::string_view>& tier, bool skip_avoided) {
        for (std::string_view joke : tier) {
            if (static_cast<int>(picks.size()) >= count) return;
            if (skip_avoided && avoided(joke)) continue;
            if (std::find(picks.begin(), picks.end(), joke) != picks.end()) continue;
            picks.emplace_back(joke);
        }
    };
    take(own, true);
    take(others, true);
    take(own, false);
    take(others, false);
    return picks;
}

std::vector<std::string> JestrelEngine::call_provider(const std::string& provider, const std::string& system,
                                                      const std::string& user, int count, double temperature) const {
    if (provider == "ollama") return _local_call(system, user, count, temperature);
    if (provider == "openai") return _openai_call(system, user, count, temperature);
    if (provider == "anthropic") return _anthropic_call(system, user, count, temperature);
    throw JokeEngineError("no AI brain configured");
}

std::vector<Joke> JestrelEngine::generate(std::string_view style_key, int count, const std::vector<std::string>& avoid) {
    const std::string style(is_style(style_key) ? style_key : DEFAULT_STYLE);
    count = std::clamp(count, 1, 10);
    const std::string provider = active_provider();
    set_last_error("");

    std::vector<std::string> texts;
    if (provider == "offline") {
        texts = _offline(style, count, avoid);
        if (texts.empty()) texts = _offline(style, count, {});
    } else {
        try {
            texts = call_provider(provider, base_prompt(count), _prompt(style, count, avoid), count, 1.0);
        } catch (const JokeEngineError&) {
            throw;
        } catch (const LocalAIError& e) {
            throw JokeEngineError(e.what());
        } catch (const std::exception& e) {
            std::string message = provider + " failed (" + e.what() + ")";
            set_last_error(message);
            throw JokeEngineError(message);
        }
        if (texts.empty()) throw JokeEngineError("The local AI engine returned no jokes.");
    }
    std::vector<Joke> jokes;
    for (std::string& text : texts) jokes.emplace_back(std::move(text), style, provider);
    return jokes;
}

std::vector<std::string> JestrelEngine::_ask(const std::string& system, const std::string& user, int count,
                                             double temperature) const {
    return call_provider(active_provider(), system, user, count, temperature);
}

std::vector<std::string> JestrelEngine::punch_up(const std::vector<std::string>& raw_drafts, std::string_view style,
                                                 std::optional<int> keep) {
    std::vector<std::string> drafts;
    for (const std::string& draft : raw_drafts)
        if (std::string trimmed = text::trim(text::drop_invalid_utf8(draft)); !trimmed.empty())
            drafts.push_back(std::move(trimmed));
    if (drafts.empty()) return {};
    const int count = static_cast<int>(drafts.size());
    const int kept = std::clamp(keep.value_or(0) ? *keep : count, 1, count);

    std::vector<std::string> rewrites =
        _ask(std::string(PUNCH_UP_PROMPT), punch_up_user_text(drafts, style, kept), kept, 0.7);
    std::erase_if(rewrites, [](const std::string& t) { return t.empty(); });
    return rewrites;
}

// ---- Writer calls ----

std::vector<std::string> JestrelEngine::_local_call(const std::string& system, const std::string& user, int count,
                                                    double /*temperature: the local request sends none*/) const {
    try {
        return _parse_joke_list(generate_ai(*http_, system + "\n\n" + user), count);
    } catch (const LocalAIError& e) {
        throw JokeEngineError(e.what());
    }
}

namespace {

// A reply member that must be there; its absence fails the call with a plain sentence.
const Json& member(const Json& object, std::string_view name, std::string_view provider) {
    if (!object.is_object()) throw JestrelError(std::string(provider) + " reply has no '" + std::string(name) + "'");
    const auto it = object.find(name);
    if (it == object.end()) throw JestrelError(std::string(provider) + " reply has no '" + std::string(name) + "'");
    return *it;
}

}  // namespace

namespace {

// Models that refused a `temperature`, as "provider/model", for the rest of the
// process: asking each of them twice at every call would double every request.
struct TemperatureRefusals {
    std::mutex mutex;
    std::set<std::string> models;
};

TemperatureRefusals& temperature_refusals() {
    static TemperatureRefusals refusals;
    return refusals;
}

std::string refusal_key(std::string_view provider, std::string_view model) {
    return std::string(provider) + "/" + std::string(model);
}

bool refuses_temperature(std::string_view provider, std::string_view model) {
    TemperatureRefusals& refusals = temperature_refusals();
    std::lock_guard lock(refusals.mutex);
    return refusals.models.contains(refusal_key(provider, model));
}

void remember_temperature_refusal(std::string_view provider, std::string_view model) {
    TemperatureRefusals& refusals = temperature_refusals();
    std::lock_guard lock(refusals.mutex);
    refusals.models.insert(refusal_key(provider, model));
}

// The "error" object of a refusal (both services answer with one); null when
// the body holds none.
Json error_object(const net::HttpResponse& reply) {
    try {
        const Json body = Json::parse(reply.body);
        if (body.is_object())
            if (const auto it = body.find("error"); it != body.end() && it->is_object()) return *it;
    } catch (const Json::exception&) {
    }
    return nullptr;
}

std::string error_member(const Json& error, const char* key) {
    if (!error.is_object()) return {};
    const auto it = error.find(key);
    return it != error.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Newer models take no sampling temperature: OpenAI names the parameter
// ("param": "temperature", "code": "unsupported_value"), Anthropic says it in
// the message ("`temperature` is deprecated for this model.").
bool refused_for_temperature(const net::HttpResponse& reply) {
    if (reply.status != 400) return false;
    const Json error = error_object(reply);
    return error_member(error, "param") == "temperature" ||
           error_member(error, "message").find("temperature") != std::string::npos;
}

// A model the service does not know (retired, misspelt, not open to this key):
// a 404 about the model, or a 400 whose message names it.
bool refused_for_model(const net::HttpResponse& reply, std::string_view model) {
    const Json error = error_object(reply);
    if (error.is_null()) return false;
    const std::string message = error_member(error, "message");
    if (error_member(error, "code") == "model_not_found") return true;
    if (reply.status == 404)
        return error_member(error, "type") == "not_found_error" || message.find("model") != std::string::npos;
    return reply.status == 400 && !model.empty() && message.find(model) != std::string::npos;
}

// How one cloud writer is reached and named in messages.
struct CloudWriter {
    std::string_view provider;      // "openai"
    std::string_view service_name;  // "OpenAI"
    std::string_view setting;       // "openai_model"
    std::string_view suggestion;    // a model the service serves today
    std::string_view key_name;      // "OPENAI_API_KEY"
};

// A key the service refuses: which key, and where to put another. The
// service's own words follow, less any sentence that points at a web address.
std::string refused_key_text(const CloudWriter& writer, const net::HttpResponse& reply) {
    const std::string key(writer.key_name);
    std::string text = std::string(writer.service_name) + " refused the key " + key +
                       ": check it in the Accounts tab, or store another with: jestrel secrets set " + key;
    std::string said;
    const std::string message = error_member(error_object(reply), "message");
    std::string_view rest = message;
    while (!rest.empty()) {
        const std::size_t end = rest.find(". ");
        const std::string_view sentence = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
        rest.remove_prefix(sentence.size());
        if (sentence.find("://") == std::string_view::npos) said += sentence;
    }
    said = text::trim(said);
    if (!said.empty()) text += " (" + std::string(writer.service_name) + " said: " + said + ")";
    return text;
}

// Sends a writer request built with or without `temperature`. A refusal of the
// temperature is answered by one more request without it, and the model is
// remembered so that later calls leave it out at once. A model the service does
// not know fails with a sentence that names the setting to change.
net::HttpResponse send_to_writer(net::HttpTransport& http, const CloudWriter& writer, const std::string& model,
                                 bool with_temperature,
                                 const std::function<net::HttpRequest(bool with_temperature)>& build) {
    with_temperature = with_temperature && !refuses_temperature(writer.provider, model);
    net::HttpRequest request = build(with_temperature);
    request.raise_for_status = false;
    net::HttpResponse reply = http.send(request);
    if (with_temperature && refused_for_temperature(reply)) {
        remember_temperature_refusal(writer.provider, model);
        logging::info("writer=%s model=%s refuses temperature; asking again without it", writer.provider, model);
        request = build(false);
        request.raise_for_status = false;
        reply = http.send(request);
    }
    if (refused_for_model(reply, model))
        throw JestrelError(std::string(writer.service_name) + " does not know the model \"" + model +
                           "\" set in " + std::string(writer.setting) + "; choose a current one with: jestrel "
                           "config set " + std::string(writer.setting) + " " + std::string(writer.suggestion));
    if (reply.status == 401) throw JestrelError(refused_key_text(writer, reply));
    if (reply.status >= 400) {
        net::HttpStatusError error(std::move(reply));
        logging::warning("http request failed: %s", error.what());
        throw error;
    }
    return reply;
}

constexpr CloudWriter OPENAI_WRITER{"openai", "OpenAI", "openai_model", DEFAULT_OPENAI_MODEL, "OPENAI_API_KEY"};
constexpr CloudWriter ANTHROPIC_WRITER{"anthropic", "Anthropic", "anthropic_model", DEFAULT_ANTHROPIC_MODEL,
                                       "ANTHROPIC_API_KEY"};

}  // namespace

void JestrelEngine::_forget_temperature_refusals() {
    TemperatureRefusals& refusals = temperature_refusals();
    std::lock_guard lock(refusals.mutex);
    refusals.models.clear();
}

std::vector<std::string> JestrelEngine::_openai_call(const std::string& system, const std::string& user, int count,
                                                     double temperature) const {
    const std::string key = secrets_->get("OPENAI_API_KEY");
    if (key.empty()) throw JokeEngineError("No OpenAI key saved. Add one in Accounts, or use local Ollama.");
    const auto settings = settings_->current();
    const std::string model = setting_text(settings->get("openai_model"), DEFAULT_OPENAI_MODEL);

    const net::HttpResponse reply = send_to_writer(*http_, OPENAI_WRITER, model, true, [&](bool with_temperature) {
        Json body = Json::object();
        body["model"] = model;
        if (with_temperature) body["temperature"] = temperature;
        body["messages"] = Json::array({Json{{"role", "system"}, {"content", system}},
                                        Json{{"role", "user"}, {"content", user}}});
        return net::HttpRequest{
            .method = "POST",
            .url = net::service_url(net::Service::OpenAI, "/v1/chat/completions"),
            .headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}},
            .json = std::move(body),
            .timeout = std::chrono::seconds(timeout_seconds),
        };
    });
    const Json data = reply.json();
    const Json& choices = member(data, "choices", "OpenAI");
    if (!choices.is_array() || choices.empty()) throw JestrelError("OpenAI reply has no choices");
    const Json& content = member(member(choices.front(), "message", "OpenAI"), "content", "OpenAI");
    return _parse_joke_list(content.is_string() ? content.get<std::string>() : std::string(), count);
}

std::vector<std::string> JestrelEngine::_anthropic_call(const std::string& system, const std::string& user, int count,
                                                        double temperature) const {
    const std::string key = secrets_->get("ANTHROPIC_API_KEY");
    if (key.empty()) throw JokeEngineError("No Anthropic key saved. Add one in Accounts, or use local Ollama.");
    const auto settings = settings_->current();
    const std::string model = setting_text(settings->get("anthropic_model"), DEFAULT_ANTHROPIC_MODEL);

    const net::HttpResponse reply = send_to_writer(*http_, ANTHROPIC_WRITER, model, true, [&](bool with_temperature) {
        Json body = Json::object();
        body["model"] = model;
        body["max_tokens"] = 1200;
        if (with_temperature) body["temperature"] = temperature;
        body["system"] = system;
        body["messages"] = Json::array({Json{{"role", "user"}, {"content", user}}});
        return net::HttpRequest{
            .method = "POST",
            .url = net::service_url(net::Service::Anthropic, "/v1/messages"),
            .headers = {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}, {"Content-Type", "application/json"}},
            .json = std::move(body),
            .timeout = std::chrono::seconds(timeout_seconds),
        };
    });
    const Json data = reply.json();
    // Only text blocks carry the answer; a model that thinks first puts a
    // "thinking" block before them.
    std::string joined;
    if (data.is_object()) {
        if (const auto blocks = data.find("content"); blocks != data.end() && blocks->is_array()) {
            for (const Json& block : *blocks) {
                if (!block.is_object()) continue;
                if (const auto type = block.find("type"); type != block.end() && *type != "text") continue;
                const auto text_it = block.find("text");
                if (text_it != block.end() && text_it->is_string()) joined += text_it->get<std::string>();
            }
        }
    }
    return _parse_joke_list(joined, count);
}

}  // namespace jestrel
