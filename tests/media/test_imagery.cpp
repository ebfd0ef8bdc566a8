#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QImageReader>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jestrel/render/cards.h"
#include "jestrel/media/imagery.h"
#include "jestrel/core/secrets.h"
#include "tests/fakes/fake_server.h"
#include "tests/support/temp_home.h"

namespace jestrel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RecordedRequest;
using testing::Reply;
using testing::ScopedServiceUrl;

constexpr const char* KEY = "AIza-KEY-31c9e0";
const std::string JOKE = "My parrot learned sarcasm. Now it only repeats my compliments.";

// ---- Pictures the stand-in model answers with ----

std::string encode(const QImage& image, const char* format) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format, 90));
    return bytes.toStdString();
}

std::string base64(const std::string& bytes) { return QByteArray::fromStdString(bytes).toBase64().toStdString(); }

// Twice as wide as tall: red on the left, green on the right, so a stretched
// frame keeps both halves and a cropped one would not.
QImage two_halves() {
    QImage image(600, 300, QImage::Format_RGB32);
    image.fill(QColor(220, 30, 30));
    for (int y = 0; y < 300; ++y)
        for (int x = 300; x < 600; ++x) image.setPixel(x, y, qRgb(30, 200, 60));
    return image;
}

std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string be32(std::uint32_t v) {
    return {char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
}

// A small real PNG whose header claims `width` x `height`: decoding it would ask
// for gigabytes, reading its header costs nothing.
std::string png_claiming(std::uint32_t width, std::uint32_t height) {
    std::string png = encode(QImage(8, 8, QImage::Format_RGB32), "PNG");
    const std::string ihdr = "IHDR" + be32(width) + be32(height) + png.substr(24, 5);
    png.replace(12, 17, ihdr);
    png.replace(29, 4, be32(crc32(ihdr)));
    return png;
}

Json answer(const std::string& data, const std::string& member = "inlineData") {
    return {{"candidates",
             {{{"content",
                {{"role", "model"},
                 {"parts", {{{"text", "Here is your picture."}}, {{member, {{"mimeType", "image/jpeg"}, {"data", data}}}}}}}},
               {"finishReason", "STOP"}}}}};
}

QImage read_image(const fs::path& path, QByteArray* format = nullptr) {
    QImageReader reader(QString::fromStdString(path.string()));
    if (format) *format = reader.format();
    return reader.read();
}

// Channel-wise closeness, for pixels that went through JPEG.
::testing::AssertionResult near(QRgb actual, QColor expected, int tolerance) {
    const int d = std::max({std::abs(qRed(actual) - expected.red()), std::abs(qGreen(actual) - expected.green()),
                            std::abs(qBlue(actual) - expected.blue())});
    if (d <= tolerance) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << QColor(actual).name().toStdString() << " is not near "
                                         << expected.name().toStdString();
}

class ArtistTest : public testing::ServiceClientTest {
protected:
    ArtistTest() : ServiceClientTest(net::Service::Gemini, "GEMINI_API_KEY", KEY) {}

    void set(std::string_view key, Json value) {
        auto record = std::make_shared<Settings>(*settings->current());
        record->set(key, std::move(value));
        settings->replace(record);
    }

    JestrelArtist artist{settings, secrets};
};

// ---- Tables, prompt and paths ----

TEST(ArtistTables, HoldTheLooksModelsAndSizesInChooserOrder) {
    ASSERT_EQ(LOOKS.size(), 2u);
    EXPECT_EQ(LOOKS[0].key, "cartoon");
    EXPECT_EQ(LOOKS[0].label, "Cartoon (3D character art)");
    EXPECT_EQ(LOOKS[1].key, "photoreal");
    EXPECT_EQ(LOOKS[1].label, "Photoreal (lifelike photograph)");
    EXPECT_EQ(IMAGE_MODELS[0].id, DEFAULT_MODEL);
    EXPECT_EQ(IMAGE_MODELS[1].label, "Nano Banana 2 Lite (fastest, cheapest)");
    EXPECT_EQ(IMAGE_MODELS[2].id, "gemini-3-pro-image");
    EXPECT_EQ(IMAGE_SIZES[0].key, "1K");
    EXPECT_EQ(IMAGE_SIZES[2].value, "IMAGE_SIZE_FOUR_K");
    for (const auto& [key, expected] : {std::pair<std::optional<std::string_view>, std::string_view>{std::nullopt, "cartoon"},
                                        {"", "cartoon"}, {"sketch", "cartoon"}, {"Photoreal", "cartoon"},
                                        {"photoreal", "photoreal"}})
        EXPECT_EQ(resolve_look(key).key, expected);
}

TEST_F(ArtistTest, PromptFillsTheTemplateOnceWithTheTrimmedJokeAndThePalette) {
    const std::string expected =
        "Illustrate the scene this stand-up joke describes, as a single square image.\n"
        "\n"
        "Joke: Why {direction}? Because {joke}.\n"
        "\n"
        "Art direction:\n"
        "- Playful, characterful editorial cartoon meets polished 3D render. Warm, funny, expressive.\n"
        "- Build the palette around midnight navy #0A1A2F, electric teal #00C2C7 and neon yellow #FFD93D.\n"
        "- Cinematic studio lighting, shallow depth of field, clean uncluttered composition.\n"
        "\n"
        "Always:\n"
        "- Leave the bottom third simple and low-detail: a caption is laid over it afterwards.\n"
        "- Absolutely NO text, letters, words, numbers, logos, watermarks or speech bubbles anywhere.\n"
        "- No recognisable real person, celebrity, public figure or real-world brand.\n"
        "- Nothing political, sexual, gory or mean-spirited. Keep it good-natured.\n"
        "\n"
        "Show the funny idea. Do not illustrate the words themselves.";
    EXPECT_EQ(artist.prompt_for("\xE2\x80\x83 Why {direction}? Because {joke}.\n\t"), expected);

    set("image_look", "photoreal");
    EXPECT_EQ(artist.look().key, "photoreal");
    const std::string photo = artist.prompt_for("A joke");
    EXPECT_TRUE(photo.starts_with("Photograph the scene this stand-up joke describes"));
    EXPECT_THAT(photo, HasSubstr("\n- Let teal #00C2C7 and warm yellow #FFD93D appear only where they would genuinely be -\n"
                                 "  a painted wall, a mug, a lamp glow. Never tint the whole photograph.\n"));
    EXPECT_EQ(artist.prompt_for("A joke", "cartoon"), artist.prompt_for("A joke", LOOKS[0]));
}

TEST_F(ArtistTest, OutputPathsCarryIdSlugAndLook) {
    const fs::path cards_dir = home() / "cards";
    EXPECT_EQ(artist.output_path("Hello, World!", 7), cards_dir / "jestrel-7-hello-world-cartoon.jpg");
    EXPECT_EQ(artist.output_path("Hello, World!", 0, "photoreal"), cards_dir / "jestrel-draft-hello-world-photoreal.jpg");
    EXPECT_EQ(artist.output_path("!!!", std::nullopt, "unknown", home() / "x"), home() / "x" / "jestrel-draft-joke-cartoon.jpg");
    set("image_look", "photoreal");
    EXPECT_EQ(artist.output_path("Hi", 3).filename(), "jestrel-3-hi-photoreal.jpg");
    EXPECT_FALSE(fs::exists(cards_dir));

    EXPECT_EQ(artist.model(), DEFAULT_MODEL);
    set("image_model", "");
    EXPECT_EQ(artist.model(), DEFAULT_MODEL);
    set("image_model", "gemini-9-experimental");
    EXPECT_EQ(artist.model(), "gemini-9-experimental");
}

// ---- Drawing ----

TEST_F(ArtistTest, DrawSendsTheExactRequestAndSavesTheFramedJpeg) {
    fake.on("POST", "/v1/models/.*", Reply::json(answer(base64(encode(two_halves(), "JPEG")))));
    set("image_model", "gemini-3-pro-image");
    set("image_size", "4K");

    const GeneratedImage image = artist.draw(JOKE, 5, std::nullopt, "photoreal");

    const RecordedRequest sent = fake.only_request();
    EXPECT_EQ(sent.path, "/v1/models/gemini-3-pro-image:generateContent");
    EXPECT_EQ(sent.header("x-goog-api-key"), KEY);
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    const Json expected_body = {
        {"contents", {{{"parts", {{{"text", artist.prompt_for(JOKE, "photoreal")}}}}}}},
        {"generationConfig",
         {{"responseModalities", {"TEXT", "IMAGE"}},
          {"responseFormat",
           {{"image",
             {{"aspectRatio", "ASPECT_RATIO_ONE_BY_ONE"}, {"imageSize", "IMAGE_SIZE_FOUR_K"}, {"mimeType", "IMAGE_JPEG"}}}}}}}};
    EXPECT_EQ(sent.body, expected_body.dump());

    EXPECT_TRUE(image.ai_generated());
    EXPECT_EQ(image.source, "nano_banana");
    EXPECT_EQ(image.model, "gemini-3-pro-image");
    EXPECT_EQ(image.note, std::nullopt);
    EXPECT_EQ(image.look, "photoreal");
    EXPECT_EQ(image.path, artist.output_path(JOKE, 5, "photoreal"));

    QByteArray format;
    const QImage saved = read_image(image.path, &format);
    EXPECT_EQ(format, "jpeg");
    ASSERT_EQ(saved.size(), QSize(1080, 1080));
    // Stretched, not cropped: both halves of the wide picture fill the card's upper part.
    EXPECT_TRUE(near(saved.pixel(20, 20), QColor(220, 30, 30), 14));
    EXPECT_TRUE(near(saved.pixel(300, 300), QColor(220, 30, 30), 14));
    EXPECT_TRUE(near(saved.pixel(780, 300), QColor(30, 200, 60), 14));
    EXPECT_TRUE(near(saved.pixel(1060, 20), QColor(30, 200, 60), 14));
    // The scrim's bottom row is 245/255 navy over the picture.
    EXPECT_TRUE(near(saved.pixel(20, 1079), QColor(18, 26, 46), 14));
    EXPECT_THAT(log(), HasSubstr("INFO nano banana drew joke=5 look=photoreal with gemini-3-pro-image"));

    // An unknown size asks for 2K.
    set("image_size", "8K");
    artist.draw(JOKE, 5);
    EXPECT_EQ(fake.last_request().json()["generationConfig"]["responseFormat"]["image"]["imageSize"],
              "IMAGE_SIZE_TWO_K");
}

TEST_F(ArtistTest, PngUnderTheSnakeCaseKeyIsAcceptedAndEachLookKeepsItsOwnFile) {
    fake.on("POST", "/v1/models/.*", Reply::json(answer(base64(encode(two_halves(), "PNG")), "inline_data")));
    set("image_look", "no-such-look");
    const GeneratedImage cartoon = artist.draw(JOKE, 11);
    const GeneratedImage photo = artist.draw(JOKE, 11, std::nullopt, "photoreal");
    ASSERT_TRUE(cartoon.ai_generated());
    ASSERT_TRUE(photo.ai_generated());
    EXPECT_EQ(cartoon.path.filename(), "jestrel-11-my-parrot-learned-sarcasm-now-it-only-repeats-my-cartoon.jpg");
    EXPECT_EQ(photo.path.filename(), "jestrel-11-my-parrot-learned-sarcasm-now-it-only-repeats-my-photoreal.jpg");
    EXPECT_EQ(read_image(cartoon.path).size(), QSize(1080, 1080));
    EXPECT_EQ(read_image(photo.path).size(), QSize(1080, 1080));
}

// Every way the model can fail to give a picture ends in the text card with the
// reason as its note, and a warning in the log.
TEST_F(ArtistTest, FailuresFallBackToTheTextCardWithTheReason) {
    const std::string jpeg = encode(two_halves(), "JPEG");
    const std::string png = encode(two_halves(), "PNG");
    const std::string long_body = "{\"error\": \"quota\", \"detail\": \"" + std::string(400, 'q') + "\"}";
    struct Case {
        const char* what;
        Reply reply;
        std::string note;
    };
    const Case cases[] = {
        {"blocked prompt", Reply::json({{"candidates", Json::array()}, {"promptFeedback", {{"blockReason", "SAFETY"}}}}),
         "no image returned (blocked: SAFETY)"},
        {"no candidates", Reply::json(Json::object()), "no image returned"},
        {"text only, with a finish reason",
         Reply::json({{"candidates", {{{"content", {{"parts", {{{"text", "I can't draw that."}}}}}},
                                       {"finishReason", "IMAGE_SAFETY"}}}}}),
         "response carried no image (finish: IMAGE_SAFETY)"},
        {"text only", Reply::json({{"candidates", {{{"content", {{"parts", {{{"text", "No."}}}}}}}}}}),
         "response carried no image"},
        {"empty data", Reply::json(answer("")), "response carried no image (finish: STOP)"},
        {"error object", Reply::json({{"error", {{"code", 400}, {"message", "API key not valid."}}}}),
         "API key not valid."},
        {"error without message", Reply::json({{"error", {{"code", 500}}}}), R"({"code":500})"},
        {"status other than 200", Reply::text(429, long_body), "gemini-3.1-flash-image returned HTTP 429: " + long_body.substr(0, 300)},
        {"created is not OK either", Reply::json(answer(base64(jpeg)), 201),
         "gemini-3.1-flash-image returned HTTP 201: " + answer(base64(jpeg)).dump().substr(0, 300)},
        {"not JSON", Reply::text(200, "<html>Service Unavailable</html>", "text/html"),
         "POST 127.0.0.1:" + std::to_string(fake.port()) +
             "/v1/models/gemini-3.1-flash-image:generateContent answered with something that is not JSON"},
        {"bad padding", Reply::json(answer(base64(png).substr(0, 4 * 50 + 3))), "could not decode image bytes: Incorrect padding"},
        {"not a picture", Reply::json(answer(base64("GIF? no, just words"))),
         "the model's answer is not a picture in a known format"},
        {"truncated JPEG", Reply::json(answer(base64(jpeg.substr(0, jpeg.size() * 2 / 3)))),
         "the model's picture is truncated"},
        {"20000 x 20000 PNG", Reply::json(answer(base64(png_claiming(20000, 20000)))),
         "the model's picture is too large (20000 x 20000 pixels)"},
    };
    for (const Case& c : cases) {
        fake.on("POST", "/v1/models/.*", c.reply);
        const GeneratedImage image = artist.draw(JOKE, 9);
        EXPECT_EQ(image.note, c.note) << c.what;
        EXPECT_EQ(image.source, "card") << c.what;
        EXPECT_FALSE(image.ai_generated());
        EXPECT_EQ(image.model, std::nullopt);
        EXPECT_EQ(image.look, "cartoon");
        EXPECT_EQ(image.path, home() / "cards" / ("jestrel-9-" + cards::_slug(JOKE) + ".png")) << c.what;
        EXPECT_THAT(log(), HasSubstr("WARNING nano banana failed for joke=9: " + c.note)) << c.what;
    }
    EXPECT_EQ(fake.request_count(), std::size(cases));
    EXPECT_FALSE(fs::exists(artist.output_path(JOKE, 9)));

    QByteArray format;
    const QImage card = read_image(home() / "cards" / ("jestrel-9-" + cards::_slug(JOKE) + ".png"), &format);
    EXPECT_EQ(format, "png");
    ASSERT_EQ(card.size(), QSize(1080, 1080));
    EXPECT_EQ(card.pixel(540, 20), qRgb(10, 26, 47));  // the card's gradient, not a picture
}

TEST_F(ArtistTest, WithoutAKeyOrAServiceTheCardStandsIn) {
    key_env.emplace("GEMINI_API_KEY", nullptr);
    EXPECT_FALSE(artist.is_configured());
    GeneratedImage image = artist.draw("", std::nullopt, home() / "out", "photoreal");
    EXPECT_EQ(image.note, "no Gemini API key - add one in the Accounts tab");
    EXPECT_EQ(image.path, home() / "out" / "jestrel-draft-joke.png");
    EXPECT_EQ(image.look, "photoreal");
    EXPECT_TRUE(fs::exists(image.path));
    EXPECT_EQ(fake.request_count(), 0u);
    EXPECT_THAT(log(), HasSubstr("WARNING nano banana failed for joke=None: no Gemini API key"));

    key_env.emplace("GEMINI_API_KEY", KEY);
    EXPECT_TRUE(artist.is_configured());
    ScopedServiceUrl gone(net::Service::Gemini, testing::closed_url());
    image = artist.draw(JOKE, 4);
    EXPECT_EQ(image.source, "card");
    EXPECT_THAT(image.note.value_or(""), HasSubstr("POST 127.0.0.1:"));
}

TEST_F(ArtistTest, FailuresOutsideTheModelReachTheCaller) {
    fake.on("POST", "/v1/models/.*", Reply::json(answer(base64(encode(two_halves(), "PNG")))));
    testing::write_text(home() / "plain-file", "not a folder");
    EXPECT_THROW(artist.draw(JOKE, 1, home() / "plain-file" / "cards"), cards::CardError);
    EXPECT_EQ(fake.request_count(), 0u);

    // The picture's own path is taken by a folder: saving fails after decoding.
    fs::create_directories(artist.output_path(JOKE, 1));
    EXPECT_THROW(artist.draw(JOKE, 1), JestrelError);
}

TEST_F(ArtistTest, TheKeyStaysOutOfNotesAndTheLogWhenTheServiceEchoesIt) {
    fake.on("POST", "/v1/models/.*", [](const RecordedRequest& r) {
        const std::string echoed = "API key " + r.header("x-goog-api-key") + " is not valid";
        return r.path.find("lite") != std::string::npos ? Reply::text(403, echoed)
                                                         : Reply::json({{"error", {{"message", echoed}}}});
    });
    std::vector<std::string> notes;
    notes.push_back(artist.draw(JOKE, 2).note.value_or(""));
    set("image_model", "gemini-3.1-flash-lite-image");
    notes.push_back(artist.draw(JOKE, 2).note.value_or(""));
    EXPECT_EQ(notes[0], "API key *** is not valid");
    EXPECT_EQ(notes[1], "gemini-3.1-flash-lite-image returned HTTP 403: API key *** is not valid");
    notes.push_back(log());
    for (const std::string& text : notes) EXPECT_THAT(text, Not(HasSubstr(KEY))) << text;
}

TEST_F(ArtistTest, TheModelRequestMayTakeTwoMinutes) {
    auto transport = std::make_shared<testing::ScriptedTransport>();
    transport->push_json(answer(base64(encode(two_halves(), "PNG"))));
    EXPECT_TRUE(JestrelArtist(settings, secrets, transport).draw(JOKE, 3).ai_generated());
    ASSERT_EQ(transport->request_count(), 1u);
    EXPECT_EQ(transport->requests()[0].timeout, std::chrono::seconds(120));
}

// ---- Decoding pieces ----

TEST(DecodeBase64, SkipsForeignCharactersStopsAtPaddingAndRejectsShortGroups) {
    struct Case {
        std::string text;
        std::optional<std::string> bytes;  // nullopt: the error below
        std::string error = "";
    };
    const Case cases[] = {
        {"SGVsbG8=", "Hello"},
        {"SGVs\nbG8h\r\n", "Hello!"},
        {"S G-V$sbG8=", "Hello"},
        {"SGVsbG8=trailing ignored", "Hello"},
        {"SGVsbA==", "Hell"},
        {"=SGVsbA==", "Hell"},  // a "=" before two data characters of a group does not count
        {"", ""},
        {"SGVsbG8", std::nullopt, "could not decode image bytes: Incorrect padding"},
        {"SGVsbA=", std::nullopt, "could not decode image bytes: Incorrect padding"},
        {"SGVsbG8hS", std::nullopt,
         "could not decode image bytes: Invalid base64-encoded string: number of data characters (9) cannot be 1 "
         "more than a multiple of 4"},
    };
    for (const Case& c : cases) {
        if (c.bytes) {
            EXPECT_EQ(_decode_base64(c.text), *c.bytes) << c.text;
            continue;
        }
        try {
            _decode_base64(c.text);
            ADD_FAILURE() << c.text;
        } catch (const ImageGenerationError& e) {
            EXPECT_EQ(e.what(), c.error) << c.text;
        }
    }
}

TEST(DecodePicture, RefusesHugeHeadersAndBrokenDataBeforeSpendingMemory) {
    const auto size_of = [](const QImage& p) { return QSize(p.width(), p.height()); };
    EXPECT_EQ(size_of(_decode_picture(encode(two_halves(), "PNG"))), QSize(600, 300));
    EXPECT_EQ(size_of(_decode_picture(encode(QImage(5, 7, QImage::Format_RGB32), "JPEG"))), QSize(5, 7));
    // Colours come through: the left half red, the right half green.
    const QImage halves = _decode_picture(encode(two_halves(), "PNG"));
    EXPECT_EQ(halves.pixel(10, 10), two_halves().pixel(10, 10));
    EXPECT_EQ(halves.pixel(590, 290), two_halves().pixel(590, 290));
    // Only the formats image models send are read from outside: a BMP or an SVG is
    // not handed to a general-purpose decoder.
    for (const std::string& other : {encode(QImage(5, 7, QImage::Format_RGB32), "BMP"),
                                     std::string("<svg xmlns='http://www.w3.org/2000/svg' width='9' height='9'/>")}) {
        try {
            _decode_picture(other);
            ADD_FAILURE() << other.substr(0, 8);
        } catch (const ImageGenerationError& e) {
            EXPECT_STREQ(e.what(), "the model's answer is not a picture in a known format");
        }
    }
    // Refused from the header: the file holds pixels for 8 x 8 only, so a decoder
    // that got this far would fail with a different message.
    for (const auto& [w, h] : {std::pair<std::uint32_t, std::uint32_t>{20000, 20000}, {8000, 4001}, {64000, 501}}) {
        try {
            _decode_picture(png_claiming(w, h));
            ADD_FAILURE() << w << "x" << h;
        } catch (const ImageGenerationError& e) {
            EXPECT_EQ(e.what(), "the model's picture is too large (" + std::to_string(w) + " x " + std::to_string(h) +
                                    " pixels)");
        }
    }
    EXPECT_THROW(_decode_picture(png_claiming(1, 0x7FFFFFFF)), ImageGenerationError);  // beyond what PNG allows
    const std::string png = encode(two_halves(), "PNG");
    EXPECT_THROW(_decode_picture(png.substr(0, png.size() / 2)), ImageGenerationError);
    EXPECT_THROW(_decode_picture(""), ImageGenerationError);
}

}  // namespace
}  // namespace jestrel
