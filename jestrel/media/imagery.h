#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QImage>

#include "jestrel/core/config.h"
#include "jestrel/core/errors.h"


// AI illustrations: a Gemini image model paints the scene a joke implies, the
// brand frame goes around it, and the result is saved as a JPEG beside the text
// cards. Whatever goes wrong on the way to a decoded picture, the caller gets the
// plain text card instead, with the reason as a note.
namespace jestrel {

class SecretStore;
namespace net {
class HttpTransport;
}

// One visual treatment the model is asked for.
struct Look {
    std::string_view key;        // table key; also part of file names and stored with the joke
    std::string_view label;      // shown in the look chooser
    std::string_view intro;      // first line of the prompt
    std::string_view direction;  // art direction; may hold {navy}, {teal}, {yellow}
};

// "cartoon", then "photoreal": the chooser lists them in this order.
extern const std::array<Look, 2> LOOKS;
inline constexpr std::string_view DEFAULT_LOOK = "cartoon";

// The prompt template, with the placeholders {intro}, {joke} and {direction}.
extern const std::string_view ART_PROMPT;

struct ImageModel {
    std::string_view id;
    std::string_view label;
};
extern const std::array<ImageModel, 3> IMAGE_MODELS;
inline constexpr std::string_view DEFAULT_MODEL = "gemini-3.1-flash-image";

// Resolution key (the `image_size` setting) to the value the request carries.
struct ImageSize {
    std::string_view key;
    std::string_view value;
};
extern const std::array<ImageSize, 3> IMAGE_SIZES;
inline constexpr std::string_view SQUARE = "ASPECT_RATIO_ONE_BY_ONE";

// Gemini's model root: the service address with "/v1/models".
std::string API_ROOT();

// The largest picture (in pixels) the artist decodes. A 4K square is 16.8
// million; anything far beyond that is refused from its header before a byte
// of pixel memory is spent on it.
inline constexpr long long MAX_PICTURE_PIXELS = 32'000'000;

// The outcome of drawing one joke: a framed AI picture or the fallback text card.
struct GeneratedImage {
    std::filesystem::path path;          // the file to post or show
    std::string source;                  // "nano_banana" or "card"
    std::optional<std::string> model;    // the model that drew it (AI pictures only)
    std::optional<std::string> note;     // why the fallback card was used
    std::string look = std::string(DEFAULT_LOOK);

    bool ai_generated() const { return source == "nano_banana"; }
};

// The model produced no usable image.
class ImageGenerationError : public JestrelError {
public:
    using JestrelError::JestrelError;
};

// The key's entry of LOOKS; the cartoon look for an absent, empty or unknown key.
const Look& resolve_look(std::optional<std::string_view> key = std::nullopt);

// Asks the image model for a picture of a joke and frames it.
//
//     JestrelArtist artist(settings, secrets);
//     GeneratedImage image = artist.draw(joke.text, joke.id);   // never fails for model or network reasons
//     if (!image.ai_generated()) show(*image.note);
//
// The key (GEMINI_API_KEY) and the settings (image_model, image_look, image_size)
// are read at each call. `draw` blocks for the whole model request (up to
// `timeout`) and runs on any thread; the artist itself holds no state or locks.
class JestrelArtist {
public:
    static constexpr std::chrono::seconds timeout{120};

    // Missing collaborators are made: the settings loaded from disk, a fresh
    // secret store, the process's HTTP client.
    explicit JestrelArtist(std::shared_ptr<SharedSettings> settings = nullptr,
                           std::shared_ptr<SecretStore> secrets = nullptr,
                           std::shared_ptr<net::HttpTransport> http = nullptr);

    // The `image_model` setting, or DEFAULT_MODEL when it is absent or empty. Any id is sent.
    std::string model() const;
    // resolve_look of the `image_look` setting.
    const Look& look() const;
    bool is_configured() const;

    // The prompt for the joke (trimmed) in a look; without a key, the `image_look` setting's.
    std::string prompt_for(std::string_view joke_text, const Look& look) const;
    std::string prompt_for(std::string_view joke_text, std::optional<std::string_view> look_key = std::nullopt) const;

    // Where the joke's picture in that look lives:
    // <directory or CARD_DIR>/jestrel-<id or "draft">-<slug>-<look>.jpg. Creates nothing.
    std::filesystem::path output_path(std::string_view joke_text, std::optional<long long> joke_id = std::nullopt,
                                      std::optional<std::string_view> look_key = std::nullopt,
                                      const std::optional<std::filesystem::path>& directory = std::nullopt) const;

    // One model request; the image bytes of the first part that carries any.
    // Throws ImageGenerationError, or the HTTP client's errors for transport
    // failures and a body that is not JSON.
    std::string _call(std::string_view prompt) const;

    // Draws, frames and saves the joke's picture; on any model, network or
    // decoding failure logs a warning and returns the text card instead. Failures
    // after a picture was decoded (framing, saving) and of the fallback card
    // itself reach the caller.
    GeneratedImage draw(std::string_view joke_text, std::optional<long long> joke_id = std::nullopt,
                        const std::optional<std::filesystem::path>& directory = std::nullopt,
                        std::optional<std::string_view> look_key = std::nullopt) const;

    const std::shared_ptr<SharedSettings>& settings() const { return settings_; }
    const std::shared_ptr<SecretStore>& secrets() const { return secrets_; }

private:
    std::shared_ptr<SharedSettings> settings_;
    std::shared_ptr<SecretStore> secrets_;
    std::shared_ptr<net::HttpTransport> http_;
};

// ---- Pieces exposed for tests and fuzzing ----

// Standard base64 as the model sends it: characters outside the alphabet are
// skipped, decoding stops at complete padding, and a final group that padding
// does not complete is an error ("Incorrect padding"). Throws ImageGenerationError
// with "could not decode image bytes: " and the reason.
std::string _decode_base64(std::string_view text);

// Decodes picture bytes fully, refusing before decoding anything whose header
// declares more than MAX_PICTURE_PIXELS, and refusing truncated JPEG data that
// decoders would silently pad with grey. Throws ImageGenerationError.
QImage _decode_picture(std::string_view bytes);

}  // namespace jestrel
