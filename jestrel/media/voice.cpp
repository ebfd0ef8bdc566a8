/*
 * Talks to the text-to-speech service through the injected HTTP transport. voices() lists the
 * account's voices, and speak() posts text and writes the returned audio under the audio
 * directory. Each call first fetches the API key through require_key, which throws when the key is
 * empty, so no request goes out without one. _audio_slug derives the descriptive part of the file
 * name from the spoken text.
 */
#include "jestrel/media/voice.h"

#include <stdexcept>
#include <utility>

#include "jestrel/core/fileio.h"
#include "jestrel/net/http_client.h"
#include "jestrel/net/service_urls.h"
#include "jestrel/core/secrets.h"
#include "jestrel/core/text.h"

namespace jestrel {

namespace {

constexpr std::string_view KEY_NAME = "ELEVENLABS_API_KEY";
constexpr std::string_view NO_KEY = "ElevenLabs API key is not set";
constexpr std::size_t SLUG_LENGTH = 40;
constexpr std::size_t EXCERPT_LENGTH = 200;

// A JSON scalar as text: strings as they are, numbers and the like in JSON form.
std::string json_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

}  // namespace

std::string _audio_slug(std::string_view text) {
    // Lower-casing maps only A-Z, KELVIN SIGN (to "k") and CAPITAL I WITH DOT
    // (to "i" and a combining dot, which is a separator) onto a-z; every other
    // character outside a-z and 0-9, whatever its case, separates.
    std::string slug;
    // A separator only sets this flag, and put() writes the dash just before the next kept
    // character, and only when the slug is not empty. Leading and trailing separators therefore
    // never reach the slug: "  Hello, World!" gives "hello-world".
    bool pending_dash = false;
    const auto put = [&](char c) {
        if (pending_dash && !slug.empty()) slug += '-';
        pending_dash = false;
        slug += c;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            put(static_cast<char>(c));
        } else if (c >= 'A' && c <= 'Z') {
            put(static_cast<char>(c - 'A' + 'a'));
        } else if (text.substr(i, 3) == "\xE2\x84\xAA") {
            put('k');
            i += 2;
        } else if (text.substr(i, 2) == "\xC4\xB0") {
            put('i');
            pending_dash = true;
            i += 1;
        } else {
            pending_dash = true;
        }
        // put() may append a dash and a character in one step, so the slug can pass 40 by one
        // before this check; the resize below cuts it back.
        if (slug.size() >= SLUG_LENGTH) break;
    }
    slug.resize(std::min(slug.size(), SLUG_LENGTH));
    // For example, text made only of punctuation gives "jestrel".
    return slug.empty() ? "jestrel" : slug;
}

VoiceStudio::VoiceStudio(std::shared_ptr<SharedSettings> settings, std::shared_ptr<SecretStore> secrets,
                         std::shared_ptr<net::HttpTransport> http)
    : settings_(std::move(settings)),
      secrets_(std::move(secrets)),
      http_(http ? std::move(http) : net::shared_http_client()) {
    if (!settings_ || !secrets_) throw std::invalid_argument("VoiceStudio needs the settings and the secret store");
}

bool VoiceStudio::is_configured() const { return secrets_->has(KEY_NAME); }

std::string VoiceStudio::require_key() const {
    std::string key = secrets_->get(KEY_NAME);
    if (key.empty()) throw VoiceStudioError(std::string(NO_KEY));
    return key;
}

std::vector<VoiceEntry> VoiceStudio::voices() const {
    const std::string key = require_key();
    const net::HttpResponse reply = http_->send({
        .method = "GET",
        .url = net::service_url(net::Service::ElevenLabs, "/v1/voices"),
        .headers = {{"xi-api-key", key}},
        .timeout = timeout,
    });
    const Json data = reply.json();
    std::vector<VoiceEntry> entries;
    const Json* list = nullptr;
    if (data.is_object())
        if (const auto it = data.find("voices"); it != data.end() && !it->is_null()) list = &*it;
    // A reply that is not an object, has no "voices", or has a null one gives an empty list rather
    // than an error.
    if (!list) return entries;
    if (!list->is_array()) throw VoiceStudioError("ElevenLabs sent a voice list that is not a list");
    for (const Json& voice : *list) {
        const auto id = voice.is_object() ? voice.find("voice_id") : voice.end();
        // Each entry must be an object with a non-null voice_id; one bad entry fails the whole
        // list.
        if (!voice.is_object() || id == voice.end() || id->is_null())
            throw VoiceStudioError("ElevenLabs listed a voice without a voice_id");
        VoiceEntry entry{json_text(*id), {}};
        const auto name = voice.find("name");
        const bool named = name != voice.end() && !name->is_null() && !(name->is_string() && name->empty());
        // A missing, null or empty-string name falls back to the id, and a non-string name or id
        // is kept in its JSON form, so 42 becomes "42".
        entry.name = named ? json_text(*name) : entry.voice_id;
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::filesystem::path VoiceStudio::speak(std::string_view text, std::optional<long long> joke_id) const {
    const std::string key = require_key();
    const Json voice_setting = settings_->get("elevenlabs_voice_id");
    // An unset voice setting leaves the id empty, and it is appended to the path as it is.
    const std::string voice_id = voice_setting.is_null() ? std::string() : json_text(voice_setting);

    const net::HttpResponse reply = http_->send({
        .method = "POST",
        .url = net::service_url(net::Service::ElevenLabs, "/v1/text-to-speech/" + voice_id),
        .headers = {{"xi-api-key", key}, {"Content-Type", "application/json"}, {"Accept", "audio/mpeg"}},
        .json = Json{{"text", std::string(text)},  // the client replaces invalid UTF-8
                     {"model_id", "eleven_multilingual_v2"},
                     {"voice_settings", {{"stability", 0.35}, {"similarity_boost", 0.8}, {"style", 0.6}}}},
        .timeout = timeout,
        .raise_for_status = false,
    });
    // Status checking is turned off in the client so the error can be raised here with the key
    // removed from the service's reply and the excerpt cut to 200 code points.
    if (reply.status >= 400)
        throw VoiceStudioError("ElevenLabs error " + std::to_string(reply.status) + ": " +
                               text::first_code_points(text::without_secret(reply.text(), key), EXCERPT_LENGTH));

    const std::filesystem::path dir = app_paths().AUDIO_DIR;
    std::filesystem::create_directories(dir);
    // A missing or zero id is named "draft". For example, joke 12 with "Hello, World!" writes
    // jestrel-12-hello-world.mp3.
    const std::string id = joke_id && *joke_id != 0 ? std::to_string(*joke_id) : "draft";
    const std::filesystem::path path = dir / ("jestrel-" + id + "-" + _audio_slug(text) + ".mp3");
    write_file_atomically(path, reply.body);
    return path;
}

}  // namespace jestrel
