#include "jestrel/media/imagery.h"

#include <utility>


#include "jestrel/core/branding.h"
#include "jestrel/render/cards.h"
#include "jestrel/core/logging.h"
#include "jestrel/net/http_client.h"
#include "jestrel/net/service_urls.h"
#include "jestrel/core/secrets.h"
#include "jestrel/core/text.h"

namespace jestrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view KEY_NAME = "GEMINI_API_KEY";
constexpr std::size_t STATUS_EXCERPT = 300;

constexpr std::string_view CARTOON_DIRECTION =
    "- Playful, characterful editorial cartoon meets polished 3D render. Warm, funny, expressive.\n"
    "- Build the palette around midnight navy {navy}, electric teal {teal} and neon yellow {yellow}.\n"
    "- Cinematic studio lighting, shallow depth of field, clean uncluttered composition.";

constexpr std::string_view PHOTOREAL_DIRECTION =
    "- A candid, photorealistic photograph. Real materials, real skin texture, natural\n"
    "  imperfections, believable wear on everyday objects. Not a render, not an illustration.\n"
    "- Shot on a full-frame camera, 50mm lens, around f/2.0: shallow but natural depth of field.\n"
    "- Available light, warm and unforced, with a practical lamp or window doing the work.\n"
    "- Documentary lifestyle framing, as though a photographer happened to catch the moment.\n"
    "- Let teal {teal} and warm yellow {yellow} appear only where they would genuinely be -\n"
    "  a painted wall, a mug, a lamp glow. Never tint the whole photograph.\n"
    "- Ordinary anonymous people, photographed naturally. Nobody mugging at the camera.";

// Fills "{name}" placeholders of a fixed template in one pass, so that a value
// holding something that looks like a placeholder (a joke about "{joke}") stays as it is.
std::string fill(std::string_view templ, std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
    std::string out;
    std::size_t pos = 0;
    while (pos < templ.size()) {
        const std::size_t open = templ.find('{', pos);
        if (open == std::string_view::npos) break;
        const std::size_t close = templ.find('}', open);
        if (close == std::string_view::npos) break;
        const std::string_view name = templ.substr(open + 1, close - open - 1);
        out.append(templ.substr(pos, open - pos));
        bool known = false;
        for (const auto& [key, value] : values)
            if (key == name) {
                out.append(value);
                known = true;
                break;
            }
        if (!known) out.append(templ.substr(open, close - open + 1));
        pos = close + 1;
    }
    out.append(templ.substr(std::min(pos, templ.size())));
    return out;
}

// A setting's text, or nullopt when it is absent, null, false or empty.
std::optional<std::string> setting_text(const SharedSettings& settings, std::string_view key) {
    const Json value = settings.get(key);
    if (value.is_null() || (value.is_boolean() && !value.get<bool>())) return std::nullopt;
    std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    if (text.empty()) return std::nullopt;
    return text;
}

const Json* member(const Json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

bool truthy(const Json* value) {
    if (!value) return false;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number()) return value->get<double>() != 0.0;
    return !value->empty();
}

std::string json_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// A JPEG cut short in its entropy-coded data still "decodes": the decoder warns
// and pads the rest with grey. Scan data cannot hold a marker (0xFF bytes are
// stuffed), so a whole file has its end-of-image marker after its last
// start-of-scan marker.
bool jpeg_is_complete(std::string_view bytes) {
    const std::size_t last_scan = bytes.rfind("\xFF\xDA");
    if (last_scan == std::string_view::npos) return false;
    return bytes.find("\xFF\xD9", last_scan + 2) != std::string_view::npos;
}

// The text card in place of a picture that could not be had.
GeneratedImage fallback_card(std::string_view joke_text, std::optional<long long> joke_id, const fs::path& dir,
                             const std::string& look, const std::string& reason) {
    logging::warning("nano banana failed for joke=%s: %s", joke_id, reason);
    return GeneratedImage{.path = cards::render_joke_card(joke_text, joke_id, dir),
                          .source = "card",
                          .model = std::nullopt,
                          .note = reason,
                          .look = look};
}

}  // namespace

// ---- Tables ----

const std::array<Look, 2> LOOKS = {{
    {"cartoon", "Cartoon (3D character art)",
     "Illustrate the scene this stand-up joke describes, as a single square image.", CARTOON_DIRECTION},
    {"photoreal", "Photoreal (lifelike photograph)",
     "Photograph the scene this stand-up joke describes, as a single square image.", PHOTOREAL_DIRECTION},
}};

const std::string_view ART_PROMPT =
    "{intro}\n"
    "\n"
    "Joke: {joke}\n"
    "\n"
    "Art direction:\n"
    "{direction}\n"
    "\n"
    "Always:\n"
    "- Leave the bottom third simple and low-detail: a caption is laid over it afterwards.\n"
    "- Absolutely NO text, letters, words, numbers, logos, watermarks or speech bubbles anywhere.\n"
    "- No recognisable real person, celebrity, public figure or real-world brand.\n"
    "- Nothing political, sexual, gory or mean-spirited. Keep it good-natured.\n"
    "\n"
    "Show the funny idea. Do not illustrate the words themselves.";

const std::array<ImageModel, 3> IMAGE_MODELS = {{
    {"gemini-3.1-flash-image", "Nano Banana 2 (best balance)"},
    {"gemini-3.1-flash-lite-image", "Nano Banana 2 Lite (fastest, cheapest)"},
    {"gemini-3-pro-image", "Nano Banana Pro (highest quality)"},
}};

const std::array<ImageSize, 3> IMAGE_SIZES = {{
    {"1K", "IMAGE_SIZE_ONE_K"},
    {"2K", "IMAGE_SIZE_TWO_K"},
    {"4K", "IMAGE_SIZE_FOUR_K"},
}};

std::string API_ROOT() { return net::service_url(net::Service::Gemini, "/v1/models"); }

const Look& resolve_look(std::optional<std::string_view> key) {
    if (key)
        for (const Look& look : LOOKS)
            if (look.key == *key) return look;
    return LOOKS[0];
}

// ---- Decoding ----

std::string _decode_base64(std::string_view text) {
    // Skips what is not in the alphabet; a "=" counts only once two or more data
    // characters of a group are in, and completing a group's padding ends the data.
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    int quad = 0;
    int pads = 0;
    unsigned left = 0;
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '=') {
            if (quad >= 2 && quad + ++pads >= 4) return out;
            continue;
        }
        const int v = base64_value(c);
        if (v < 0) continue;
        switch (quad) {
            case 0:
                left = static_cast<unsigned>(v);
                quad = 1;
                break;
            case 1:
                out += static_cast<char>((left << 2) | (static_cast<unsigned>(v) >> 4));
                left = static_cast<unsigned>(v) & 0x0F;
                quad = 2;
                break;
            case 2:
                out += static_cast<char>((left << 4) | (static_cast<unsigned>(v) >> 2));
                left = static_cast<unsigned>(v) & 0x03;
                quad = 3;
                break;
            default:
                out += static_cast<char>((left << 6) | static_cast<unsigned>(v));
                quad = 0;
                break;
        }
    }
    if (quad == 1)
        throw ImageGenerationError(
            "could not decode image bytes: Invalid base64-encoded string: number of data characters (" +
            std::to_string(out.size() / 3 * 4 + 1) + ") cannot be 1 more than a multiple of 4");
    if (quad != 0) throw ImageGenerationError("could not decode image bytes: Incorrect padding");
    return out;
}

QImage _decode_picture(std::string_view bytes) {
    try {
        const std::optional<cards::PictureHeader> header = cards::read_picture_header(bytes);
        if (!header) throw ImageGenerationError("the model's answer is not a picture in a known format");
        const auto refuse_size = [](int width, int height) {
            if (static_cast<long long>(width) * height > MAX_PICTURE_PIXELS)
                throw ImageGenerationError("the model's picture is too large (" + std::to_string(width) + " x " +
                                           std::to_string(height) + " pixels)");
        };
        refuse_size(header->width, header->height);  // the header alone: nothing is decoded yet
        if (header->format == "jpeg" && !jpeg_is_complete(bytes))
            throw ImageGenerationError("the model's picture is truncated");
        QImage picture = cards::decode_picture(bytes);
        refuse_size(picture.width(), picture.height());
        return picture;
    } catch (const cards::CardError& e) {
        // The decoder's own words; libvips may also be missing altogether.
        throw ImageGenerationError(std::string("the model's picture could not be decoded: ") + e.what());
    }
}

// ---- The artist ----

JestrelArtist::JestrelArtist(std::shared_ptr<SharedSettings> settings, std::shared_ptr<SecretStore> secrets,
                             std::shared_ptr<net::HttpTransport> http)
    : settings_(settings ? std::move(settings)
                         : std::make_shared<SharedSettings>(std::make_shared<Settings>(Settings::load()))),
      secrets_(secrets ? std::move(secrets) : std::make_shared<SecretStore>()),
      http_(http ? std::move(http) : net::shared_http_client()) {}

std::string JestrelArtist::model() const {
    return setting_text(*settings_, "image_model").value_or(std::string(DEFAULT_MODEL));
}

const Look& JestrelArtist::look() const {
    const Json value = settings_->get("image_look");
    return value.is_string() ? resolve_look(value.get<std::string>()) : resolve_look();
}

bool JestrelArtist::is_configured() const { return !secrets_->get(KEY_NAME).empty(); }

std::string JestrelArtist::prompt_for(std::string_view joke_text, const Look& look) const {
    const std::string direction = fill(look.direction, {{"navy", brand::MIDNIGHT_NAVY},
                                                        {"teal", brand::ELECTRIC_TEAL},
                                                        {"yellow", brand::NEON_YELLOW}});
    const std::string joke = text::trim(text::drop_invalid_utf8(joke_text));
    return fill(ART_PROMPT, {{"intro", look.intro}, {"joke", joke}, {"direction", direction}});
}

std::string JestrelArtist::prompt_for(std::string_view joke_text, std::optional<std::string_view> look_key) const {
    return prompt_for(joke_text, look_key ? resolve_look(look_key) : look());
}

fs::path JestrelArtist::output_path(std::string_view joke_text, std::optional<long long> joke_id,
                                    std::optional<std::string_view> look_key,
                                    const std::optional<fs::path>& directory) const {
    const Look& chosen = look_key ? resolve_look(look_key) : look();
    const std::string id = joke_id && *joke_id != 0 ? std::to_string(*joke_id) : "draft";
    return directory.value_or(cards::CARD_DIR()) /
           ("jestrel-" + id + "-" + cards::_slug(joke_text) + "-" + std::string(chosen.key) + ".jpg");
}

std::string JestrelArtist::_call(std::string_view prompt) const {
    const std::string key = secrets_->get(KEY_NAME);
    if (key.empty()) throw ImageGenerationError("no Gemini API key - add one in the Accounts tab");
    const std::string model_id = model();

    std::string_view size_value = "IMAGE_SIZE_TWO_K";
    if (const Json size = settings_->get("image_size"); size.is_string())
        for (const ImageSize& entry : IMAGE_SIZES)
            if (entry.key == size.get<std::string>()) size_value = entry.value;

    Json body = {
        {"contents", Json::array({{{"parts", Json::array({{{"text", std::string(prompt)}}})}}})},
        {"generationConfig",
         {{"responseModalities", Json::array({"TEXT", "IMAGE"})},
          {"responseFormat",
           {{"image", {{"aspectRatio", SQUARE}, {"imageSize", size_value}, {"mimeType", "IMAGE_JPEG"}}}}}}},
    };
    const net::HttpResponse reply = http_->send({
        .method = "POST",
        .url = API_ROOT() + "/" + model_id + ":generateContent",
        .headers = {{"x-goog-api-key", key}, {"Content-Type", "application/json"}},
        .json = std::move(body),
        .timeout = timeout,
        .raise_for_status = false,
    });
    if (reply.status != 200)
        throw ImageGenerationError(model_id + " returned HTTP " + std::to_string(reply.status) + ": " +
                                   text::first_code_points(text::without_secret(reply.text(), key), STATUS_EXCERPT));

    const Json data = reply.json();
    if (const auto error = data.is_object() ? data.find("error") : data.end(); error != data.end()) {
        const Json* message = member(*error, "message");
        throw ImageGenerationError(text::without_secret(message ? json_text(*message) : json_text(*error), key));
    }

    const Json* candidates = member(data, "candidates");
    if (!candidates || !candidates->is_array() || candidates->empty()) {
        std::string message = "no image returned";
        const Json* feedback = member(data, "promptFeedback");
        if (const Json* reason = feedback ? member(*feedback, "blockReason") : nullptr)
            message += " (blocked: " + json_text(*reason) + ")";
        throw ImageGenerationError(message);
    }
    const Json& first = (*candidates)[0];
    const Json* content = member(first, "content");
    const Json* parts = content ? member(*content, "parts") : nullptr;
    if (parts && parts->is_array()) {
        for (const Json& part : *parts) {
            const Json* blob = member(part, "inlineData");
            if (!truthy(blob)) blob = member(part, "inline_data");
            if (!blob) continue;
            const Json* encoded = member(*blob, "data");
            if (encoded && encoded->is_string() && !encoded->get_ref<const std::string&>().empty())
                return _decode_base64(encoded->get_ref<const std::string&>());
        }
    }
    std::string message = "response carried no image";
    if (const Json* reason = member(first, "finishReason")) message += " (finish: " + json_text(*reason) + ")";
    throw ImageGenerationError(message);
}

GeneratedImage JestrelArtist::draw(std::string_view joke_text, std::optional<long long> joke_id,
                                   const std::optional<fs::path>& directory,
                                   std::optional<std::string_view> look_key) const {
    const fs::path dir = directory.value_or(cards::CARD_DIR());
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) throw cards::CardError("Cannot create the card folder " + dir.string() + ": " + error.message() + ".");
    const Look& chosen = look_key ? resolve_look(look_key) : look();
    const std::string look_key_text(chosen.key);

    const std::string model_id = model();
    QImage picture;
    try {
        picture = _decode_picture(_call(prompt_for(joke_text, chosen)));
    } catch (const ImageGenerationError& e) {
        return fallback_card(joke_text, joke_id, dir, look_key_text, e.what());
    } catch (const net::HttpError& e) {
        return fallback_card(joke_text, joke_id, dir, look_key_text, e.what());
    } catch (const Json::exception& e) {
        return fallback_card(joke_text, joke_id, dir, look_key_text, e.what());
    }

    const fs::path path = output_path(joke_text, joke_id, chosen.key, dir);
    cards::save_jpeg(cards::apply_brand_frame(picture, joke_text), path, 92);
    logging::info("nano banana drew joke=%s look=%s with %s", joke_id, look_key_text, model_id);
    return GeneratedImage{.path = path, .source = "nano_banana", .model = model_id, .note = std::nullopt,
                          .look = look_key_text};
}

}  // namespace jestrel
