#pragma once

// Branded square images: the text card that carries a joke, and the frame laid
// around an illustration. Both end with the same chrome (double border, corner
// ticks, waveform "smile", logo lockup) on a fixed 1080 x 1080 canvas.
//
// Usage note: cards are drawn with QImage, QPainter and Qt's text layout, which
// bring shaping, bidirectional order, fallback fonts and colour emoji. Qt's font
// database needs a QGuiApplication in the process (the offscreen platform will
// do: the command line makes one for the commands that draw, the window has its
// own); without one the entry points throw CardError. Once it exists any thread
// may render: everything here works on QImage, never on QPixmap, and the only
// shared state (the prepared logo and the registered font files) is guarded.
// Outside pictures are decoded, and big ones resized, by libvips, which is
// opened on first use so that commands that never touch a picture do not pay
// for mapping it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


#include <QFont>
#include <QImage>

#include "jestrel/core/errors.h"

class QPainter;

namespace jestrel::cards {

// A card or frame could not be made: an output folder that cannot be created,
// a file that cannot be written, a logo file that exists but does not decode.
class CardError : public JestrelError {
public:
    using JestrelError::JestrelError;
};

inline constexpr int SIZE = 1080;                   // side of every card and framed image
inline constexpr int CAPTION_BOTTOM = SIZE - 296;   // lower edge of a framed picture's caption
inline constexpr int CAPTION_MAX_HEIGHT = 260;      // tallest caption before the type shrinks

// Default output folder of cards and illustrations: APP_DIR / "cards".
std::filesystem::path CARD_DIR();
// Shipped images: ASSETS_ROOT / "assets".
std::filesystem::path ASSETS();
// Source image of the logo mark: ASSETS / "logo_card.png".
std::filesystem::path LOGO_PATH();

// Bold sans-serif TrueType faces, tried in this order.
inline constexpr std::array<std::string_view, 4> FONT_CANDIDATES = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf",
    "C:\\Windows\\Fonts\\segoeuib.ttf",
    "/System/Library/Fonts/Supplemental/Arial Bold.ttf",
};

// Draws the joke in large white type on the navy gradient and saves it as
// "jestrel-{id or draft}-{slug}.png" in `out_dir` (default CARD_DIR, created with
// its parents), replacing a file of that name. Returns the file's full path.
// Throws CardError when the folder cannot be created or the file not written.
std::filesystem::path render_joke_card(std::string_view joke_text,
                                       std::optional<std::int64_t> joke_id = std::nullopt,
                                       const std::optional<std::filesystem::path>& out_dir = std::nullopt);

// Stretches `picture` to SIZE x SIZE (Lanczos), lays `joke_text` (when given and
// non-empty) over its lower part on a navy scrim, and adds the chrome. Returns a
// new opaque RGB image (QImage::Format_RGB32); `picture` is not changed and no
// file is written. Throws CardError for a null picture.
QImage apply_brand_frame(const QImage& picture,
                         std::optional<std::string_view> joke_text = std::nullopt);

// Saves `image` as a baseline JPEG with optimised Huffman tables, atomically
// (temporary file in the same folder, then rename), replacing `path`.
// Throws CardError when the file cannot be written.
void save_jpeg(const QImage& image, const std::filesystem::path& path, int quality = 92);

// What a picture file's header says, read without decoding its pixels; nullopt
// for bytes that are not a PNG, JPEG, WebP or GIF picture. Only these formats
// are read from outside.
struct PictureHeader {
    std::string format;  // "png", "jpeg", "webp" or "gif"
    int width = 0;
    int height = 0;
};
std::optional<PictureHeader> read_picture_header(std::string_view bytes);

// Decodes a picture (as read_picture_header accepts) to an opaque one
// (QImage::Format_RGB32), any alpha dropped. Throws CardError with the decoder's
// reason, also for data that ends early.
QImage decode_picture(std::string_view bytes);

// ---- Building blocks shared by both kinds of image (and reached by tests) ----

// The first of FONT_CANDIDATES that exists and loads, bold, at `pixel_size` px;
// when none does, Qt's default font at its own default size. Characters the
// face lacks (emoji, other scripts) come from the system's fallback fonts.
QFont _font(int pixel_size);

// The logo mark `height` px tall, its dark background keyed out to alpha
// (QImage::Format_ARGB32). A null image when LOGO_PATH does not exist. Prepared
// once per height per process and kept. Throws CardError for a logo file that
// exists but does not decode.
QImage _brand_logo(int height);

// The advance width of `text` set as one line in `font`, in fractional pixels
// (fallback and emoji fonts included): what the wrap and the centring measure.
double _text_width(const QFont& font, std::string_view text);

// Greedy word wrap on runs of Unicode white space. A word wider than `max_width`
// stands alone on its line; a blank text gives no lines.
std::vector<std::string> _wrap(const QFont& font, std::string_view text, double max_width);

// Lower case, runs of anything but a-z and 0-9 as one "-", ends stripped,
// at most 48 characters; "joke" when nothing is left.
std::string _slug(std::string_view text);

// Borders, corner ticks and the logo lockup, drawn with `painter` (active on a
// SIZE x SIZE image) over everything already there.
void _brand_chrome(QPainter& painter);

// The teal sine "smile" across the lower card, centred on the line `y`.
void _waveform(QPainter& painter, double y);

// Only for tests: replaces the font list and the logo file (nullopt restores the
// shipped ones) and empties the logo cache.
void override_assets_for_testing(std::optional<std::vector<std::filesystem::path>> fonts,
                                 std::optional<std::filesystem::path> logo);

}  // namespace jestrel::cards
