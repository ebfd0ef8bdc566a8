#include "jestrel/render/cards.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <shared_mutex>
#include <system_error>

#include <QBuffer>
#include <QColor>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QPen>
#include <QPolygonF>
#include <QString>
#include <QTextCharFormat>
#include <QTextLayout>

// glib (under vips) uses the word "signals"; Qt's keywords are off in this
// project, so the two headers can meet here. Keep vips out of headers.
#include <vips/vips.h>

#include "jestrel/core/branding.h"
#include "jestrel/core/config.h"
#include "jestrel/core/fileio.h"
#include "jestrel/core/runtime_library.h"
#include "jestrel/core/text.h"
#include "jestrel/render/small_lanczos.h"

namespace jestrel::cards {

namespace fs = std::filesystem;

fs::path CARD_DIR() { return app_paths().APP_DIR / "cards"; }
fs::path ASSETS() { return ASSETS_ROOT() / "assets"; }

namespace {

QColor colour(std::string_view hex) { return QColor(QString::fromLatin1(hex.data(), qsizetype(hex.size()))); }

QString qstr(std::string_view utf8) { return QString::fromUtf8(utf8.data(), qsizetype(utf8.size())); }

// Round half to even, as the layout's numbers are defined.
long round_even(double value) { return std::lrint(value); }

// ---- Test seams: the font list and the logo file ----

std::shared_mutex overrides_mutex;
std::optional<std::vector<fs::path>> font_override;
std::optional<fs::path> logo_override;

std::vector<fs::path> font_candidates() {
    std::shared_lock lock(overrides_mutex);
    if (font_override) return *font_override;
    return std::vector<fs::path>(FONT_CANDIDATES.begin(), FONT_CANDIDATES.end());
}

// ---- libvips ----
//
// libvips and the four dozen libraries under it are opened on the first resize,
// not linked: mapping them costs every start of the command line about 18 ms,
// and most commands never touch a picture. The declarations still come from
// vips.h, so each pointer has the library's own type.

struct VipsApi {
    decltype(&::vips_version) version = nullptr;
    decltype(&::vips_init) init = nullptr;
    decltype(&::vips_cache_set_max) cache_set_max = nullptr;
    decltype(&::vips_error_buffer) error_buffer = nullptr;
    decltype(&::vips_error_clear) error_clear = nullptr;
    decltype(&::vips_image_new_from_memory) image_new_from_memory = nullptr;
    decltype(&::vips_reducev) reducev = nullptr;
    decltype(&::vips_rot90) rot90 = nullptr;
    decltype(&::vips_rot270) rot270 = nullptr;
    decltype(&::vips_resize) resize = nullptr;
    decltype(&::vips_gravity) gravity = nullptr;
    decltype(&::vips_image_get_width) image_get_width = nullptr;
    decltype(&::vips_image_get_height) image_get_height = nullptr;
    decltype(&::vips_image_write_to_memory) image_write_to_memory = nullptr;
    decltype(&::vips_foreign_find_load_buffer) find_load_buffer = nullptr;
    decltype(&::vips_image_new_from_buffer) image_new_from_buffer = nullptr;
    decltype(&::vips_colourspace) colourspace = nullptr;
    decltype(&::vips_extract_band) extract_band = nullptr;
    decltype(&::vips_cast_uchar) cast_uchar = nullptr;
    decltype(&::vips_image_get_bands) image_get_bands = nullptr;
    decltype(&::vips_block_untrusted_set) block_untrusted_set = nullptr;
    // glib's, reached through libvips (which links them): unreferencing images
    // and freeing the buffers libvips hands out.
    decltype(&::g_object_unref) object_unref = nullptr;
    decltype(&::g_free) free = nullptr;
};

// The library's file name carries its ABI version, the one these headers
// describe.
std::string vips_soname() { return "libvips.so." + std::to_string(VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE); }

// Opens and starts libvips; empty with a reason when that is not possible.
std::optional<VipsApi> load_vips(std::string& failure) {
    // Never closed: libvips keeps worker threads and type registrations alive.
    // glib's functions are found through libvips, which links them.
    RuntimeLibrary library(vips_soname());
    VipsApi api;
    library.bind("vips_version", api.version);
    library.bind("vips_init", api.init);
    library.bind("vips_cache_set_max", api.cache_set_max);
    library.bind("vips_error_buffer", api.error_buffer);
    library.bind("vips_error_clear", api.error_clear);
    library.bind("vips_image_new_from_memory", api.image_new_from_memory);
    library.bind("vips_reducev", api.reducev);
    library.bind("vips_rot90", api.rot90);
    library.bind("vips_rot270", api.rot270);
    library.bind("vips_resize", api.resize);
    library.bind("vips_gravity", api.gravity);
    library.bind("vips_image_get_width", api.image_get_width);
    library.bind("vips_image_get_height", api.image_get_height);
    library.bind("vips_image_write_to_memory", api.image_write_to_memory);
    library.bind("vips_foreign_find_load_buffer", api.find_load_buffer);
    library.bind("vips_image_new_from_buffer", api.image_new_from_buffer);
    library.bind("vips_colourspace", api.colourspace);
    library.bind("vips_extract_band", api.extract_band);
    library.bind("vips_cast_uchar", api.cast_uchar);
    library.bind("vips_image_get_bands", api.image_get_bands);
    library.bind("vips_block_untrusted_set", api.block_untrusted_set);
    library.bind("g_object_unref", api.object_unref);
    library.bind("g_free", api.free);
    if (!library.ok()) {
        failure = library.failure();
        return std::nullopt;
    }
    if (api.version(3) - api.version(5) != VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE) {
        failure = "ABI mismatch";
        return std::nullopt;
    }
    if (api.init("jestrel") != 0) {
        failure = api.error_buffer();
        return std::nullopt;
    }
    // Every call wraps fresh memory, so a cached operation is never reused;
    // the cache would only keep finished images (and their memory) alive.
    api.cache_set_max(0);
    // Pictures come from outside: only libvips' own decoders may read them, never
    // the general-purpose ones (ImageMagick and the like) with their wide reach.
    api.block_untrusted_set(TRUE);
    return api;
}

const VipsApi& vips() {
    static std::string failure;
    static const std::optional<VipsApi> api = load_vips(failure);
    if (!api) throw CardError("The image library could not be started: " + text::trim(failure) + ".");
    return *api;
}

struct VipsUnref {
    void operator()(VipsImage* image) const { vips().object_unref(image); }
};
using VipsPtr = std::unique_ptr<VipsImage, VipsUnref>;

std::string take_vips_error() {
    std::string message = vips().error_buffer();
    vips().error_clear();
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    return message;
}

// Lanczos-3 resize of an opaque RGB32 image (an outside picture) to exactly
// `width` x `height`. libvips reads the QImage's pixels in place
// (four bands: B, G, R and the constant 0xFF byte), so nothing is copied on the
// way in.
QImage lanczos_resize(const QImage& source, int width, int height) {
    const VipsApi& vips_api = vips();
    // libvips wants packed rows; an image over foreign memory may have padding.
    const QImage src = source.bytesPerLine() == qsizetype(source.width()) * 4 ? source : source.copy();
    VipsPtr in(vips_api.image_new_from_memory(src.constBits(), std::size_t(src.sizeInBytes()), src.width(),
                                          src.height(), 4, VIPS_FORMAT_UCHAR));
    if (!in) throw CardError("The picture could not be resized: " + take_vips_error() + ".");
    const auto check = [](int status) {
        if (status != 0) throw CardError("The picture could not be resized: " + take_vips_error() + ".");
    };
    const double hshrink = double(src.width()) / width;
    const double vshrink = double(src.height()) / height;
    VipsPtr out;
    if (hshrink >= 1 && vshrink >= 1) {
        // Shrinking both ways (the usual case: a model's 2K picture): two vertical
        // Lanczos passes with a quarter turn between them. libvips vectorises its
        // vertical pass but not its horizontal one; this halves the time of a
        // plain vips_resize for the same kernel.
        VipsImage* step = nullptr;
        check(vips_api.reducev(in.get(), &step, vshrink, "kernel", VIPS_KERNEL_LANCZOS3, nullptr));
        VipsPtr rows(step);
        check(vips_api.rot90(rows.get(), &step, nullptr));
        VipsPtr turned(step);
        check(vips_api.reducev(turned.get(), &step, hshrink, "kernel", VIPS_KERNEL_LANCZOS3, nullptr));
        VipsPtr both(step);
        check(vips_api.rot270(both.get(), &step, nullptr));
        out.reset(step);
    } else {
        // Enlarging along an axis: vips_resize, which interpolates there.
        VipsImage* step = nullptr;
        check(vips_api.resize(in.get(), &step, 1 / hshrink, "vscale", 1 / vshrink, "kernel", VIPS_KERNEL_LANCZOS3,
                          nullptr));
        out.reset(step);
    }
    // The size is rounded from a product of doubles; pin it exactly.
    if (vips_api.image_get_width(out.get()) != width || vips_api.image_get_height(out.get()) != height) {
        VipsImage* fixed = nullptr;
        check(vips_api.gravity(out.get(), &fixed, VIPS_COMPASS_DIRECTION_NORTH_WEST, width, height, "extend",
                           VIPS_EXTEND_COPY, nullptr));
        out.reset(fixed);
    }
    std::size_t length = 0;
    void* pixels = vips_api.image_write_to_memory(out.get(), &length);
    if (!pixels) throw CardError("The picture could not be resized: " + take_vips_error() + ".");
    // The QImage adopts libvips' buffer (and frees it with glib's g_free): no second copy.
    auto* words = static_cast<quint32*>(pixels);
    // RGB32 wants 0xFF in the spare byte; ringing may have nudged it.
    for (std::size_t i = 0, n = std::size_t(width) * height; i < n; ++i) words[i] |= 0xFF000000u;
    return QImage(static_cast<uchar*>(pixels), width, height, qsizetype(width) * 4, QImage::Format_RGB32,
                  vips_api.free, pixels);
}

// The formats whose libvips decoders may read outside bytes, by loader class.
std::optional<std::string> picture_format(std::string_view loader) {
    for (const auto& [marker, name] : {std::pair{"Png", "png"}, {"Jpeg", "jpeg"}, {"Webp", "webp"}, {"Gif", "gif"}})
        if (loader.find(marker) != std::string_view::npos) return std::string(name);
    return std::nullopt;
}

// Qt maps a PNG's "quality" 0..100 onto zlib's levels 9..0; 80 is level 1. A
// card is written once and uploaded once, and its flat gradient rows pack well
// at any level, so the time matters more than the last bytes.
constexpr int PNG_QUALITY = 80;

// Encodes with Qt's own image writers.
std::string encode(const QImage& image, const char* format, int quality, bool optimised = false) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    writer.setOptimizedWrite(optimised);
    if (!writer.write(image))
        throw CardError("The picture could not be encoded as " + std::string(format) + ": " +
                        writer.errorString().toStdString() + ".");
    return std::string(bytes.constData(), std::size_t(bytes.size()));
}

// Replaces `path` through a temporary file and a rename, so a reader (the
// preview, an uploader) never sees half a picture.
void write_replacing(const fs::path& path, const std::string& bytes) {
    try {
        write_file_atomically(path, bytes);
    } catch (const std::system_error& e) {
        throw CardError("Cannot write " + path.string() + ": " + e.code().message() + ".");
    }
}

// ---- Fonts ----

// Registering a font file with Qt parses it; do that once per file.
std::mutex fonts_mutex;
std::map<fs::path, std::optional<QString>> registered_fonts;

std::optional<QString> font_family(const fs::path& file) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) return std::nullopt;
    std::lock_guard lock(fonts_mutex);
    auto found = registered_fonts.find(file);
    if (found != registered_fonts.end()) return found->second;
    std::optional<QString> family;
    const int id = QFontDatabase::addApplicationFont(QString::fromStdString(file.string()));
    if (id >= 0) {
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (!families.isEmpty()) family = families.first();
    }
    registered_fonts.emplace(file, family);
    return family;
}

// ---- Type ----
//
// Each line is laid out by QTextLayout: Qt shapes it, puts mixed-direction text
// in visual order and takes characters the card's face lacks from the system's
// fallback fonts. Emoji need one more step: DejaVu and its like carry plain
// outlines for many of them, which would win over a colour emoji font, so
// emoji sequences are set in the colour font explicitly when one is installed.

std::optional<QString> colour_emoji_family() {
    static const std::optional<QString> family = []() -> std::optional<QString> {
        const QStringList installed = QFontDatabase::families();
        for (const char* name : {"Noto Color Emoji", "Apple Color Emoji", "Segoe UI Emoji", "Twemoji"})
            if (installed.contains(QLatin1String(name))) return QString::fromLatin1(name);
        return std::nullopt;
    }();
    return family;
}

// Pictographs that are emoji by default (emoticons, symbols, transport, flags).
bool is_pictograph(char32_t c) { return c >= 0x1F000 && c <= 0x1FAFF; }

// What joins or modifies the emoji before it: the emoji variation selector,
// the zero-width joiner, the keycap mark, skin tones and the tags of flags.
bool continues_emoji(char32_t c) {
    return c == 0xFE0F || c == 0x200D || c == 0x20E3 || (c >= 0x1F3FB && c <= 0x1F3FF) ||
           (c >= 0xE0020 && c <= 0xE007F);
}

// The stretches of `text` (in UTF-16 positions) that are emoji sequences: a
// pictograph, or any character asking for emoji presentation (U+FE0F after
// it), with what joins or modifies it.
QList<QTextLayout::FormatRange> emoji_formats(const QString& text, const QFont& font, const QString& family) {
    QFont emoji(font);
    emoji.setFamilies({family});
    emoji.setWeight(QFont::Normal);  // a colour bitmap has no bold; none is faked
    QTextCharFormat format;
    format.setFont(emoji);
    const std::u32string points = text.toStdU32String();
    QList<QTextLayout::FormatRange> ranges;
    int start = -1, at = 0;  // UTF-16 positions
    bool after_joiner = false;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const char32_t c = points[i];
        const bool emoji_here = is_pictograph(c) || (i + 1 < points.size() && points[i + 1] == 0xFE0F) ||
                                (start >= 0 && (continues_emoji(c) || after_joiner));
        if (emoji_here && start < 0) start = at;
        if (!emoji_here && start >= 0) {
            ranges.append({start, at - start, format});
            start = -1;
        }
        after_joiner = c == 0x200D;
        at += c > 0xFFFF ? 2 : 1;
    }
    if (start >= 0) ranges.append({start, at - start, format});
    return ranges;
}

// One line of type, laid out whole: the wrap is ours, so Qt never breaks it.
class TypeLine {
public:
    // `direction` is the whole text's: a line of an English joke that happens
    // to start with a Hebrew word still reads left to right.
    TypeLine(const QFont& font, const QString& text, Qt::LayoutDirection direction = Qt::LayoutDirectionAuto)
        : layout_(text, font), metrics_(font) {
        QTextOption option;
        option.setWrapMode(QTextOption::NoWrap);
        option.setTextDirection(direction);
        layout_.setTextOption(option);
        if (const std::optional<QString> family = colour_emoji_family())
            layout_.setFormats(emoji_formats(text, font, *family));
        layout_.beginLayout();
        line_ = layout_.createLine();
        if (line_.isValid()) line_.setLineWidth(1e6);
        layout_.endLayout();
    }

    // The advance width of the whole line, in fractional pixels.
    double width() const { return line_.isValid() ? line_.naturalTextWidth() : 0; }

    // Draws with the painter's pen, placed by the left end of the face's
    // ascender line; a taller emoji font does not push the baseline down.
    void draw(QPainter& painter, double x, double top) const {
        if (!line_.isValid()) return;
        layout_.draw(&painter, QPointF(x, top + metrics_.ascent() - line_.ascent()));
    }

private:
    QTextLayout layout_;
    QFontMetricsF metrics_;
    QTextLine line_;
};

// ---- Logo cache ----

std::mutex logo_mutex;
std::map<int, QImage> logo_cache;  // a null image marks a missing logo

fs::path logo_file() {
    std::shared_lock lock(overrides_mutex);
    return logo_override ? *logo_override : LOGO_PATH();
}

QImage prepare_logo(const fs::path& file, int height) {
    // The logo is a PNG, which Qt decodes itself; named as such, the reader
    // never guesses and never loads the format plugins.
    QImageReader reader(QString::fromStdString(file.string()), "png");
    reader.setAutoDetectImageFormat(false);
    QImage source = reader.read();
    if (source.isNull())
        throw CardError("The logo file " + file.string() + " cannot be read: " + reader.errorString().toStdString() + ".");
    // Any transparency of the file is dropped: the mark is keyed from its dark ground.
    source = source.convertToFormat(QImage::Format_RGB32);
    const int crop_height = std::max(1, int(round_even(source.height() * 0.612)));
    const QImage cropped = source.copy(0, 0, source.width(), crop_height);
    const int width = std::max(1L, round_even(double(cropped.width()) * height / cropped.height()));
    QImage logo = small_lanczos_resize(cropped, width, height).convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < logo.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(logo.scanLine(y));
        for (int x = 0; x < logo.width(); ++x) {
            const QRgb p = row[x];
            const double luma = 0.299 * qRed(p) + 0.587 * qGreen(p) + 0.114 * qBlue(p);
            int alpha = 255;
            if (luma <= 14) alpha = 0;
            else if (luma < 46) alpha = int(round_even(255 * (luma - 14) / 32));
            row[x] = qRgba(qRed(p), qGreen(p), qBlue(p), alpha);
        }
    }
    return logo;
}

// ---- Layout helpers ----

struct Block {
    QFont font;
    std::vector<std::string> lines;
    int line_height = 0;
    Qt::LayoutDirection direction = Qt::LeftToRight;  // of the whole text, for every line
};

// The direction of a whole text, from its first letter with a direction.
Qt::LayoutDirection direction_of(std::string_view text) {
    return qstr(text).isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
}

// The largest size from `start` down in steps of 4 whose wrapped block fits
// `max_height`; when none above `floor_size` does, the size the steps end on,
// unchecked.
Block fit_text(std::string_view text, int start, int floor_size, double leading, int max_height) {
    int size = start;
    while (size > floor_size) {
        QFont font = _font(size);
        std::vector<std::string> lines = _wrap(font, text, SIZE - 2 * 130);
        const int line_height = int(size * leading);
        if (int(lines.size()) * line_height <= max_height)
            return {font, std::move(lines), line_height, direction_of(text)};
        size -= 4;
    }
    QFont font = _font(size);
    return {font, _wrap(font, text, SIZE - 2 * 130), int(size * leading), direction_of(text)};
}

// Text placed by the left end of its ascender line.
void draw_line(QPainter& painter, const QFont& font, double x, double top, std::string_view line) {
    TypeLine(font, qstr(line)).draw(painter, x, top);
}

void draw_centred_lines(QPainter& painter, const Block& block, double top) {
    painter.setPen(colour(brand::SOFT_WHITE));
    for (const std::string& line : block.lines) {
        const TypeLine type(block.font, qstr(line), block.direction);
        type.draw(painter, (SIZE - type.width()) / 2.0, top);
        top += block.line_height;
    }
}

// Qt's font database exists only inside a QGuiApplication; without one, text
// drawing would abort the process. A clear error is kinder to the caller.
void require_gui_application() {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        throw CardError("Cards can only be drawn while the Qt GUI application is running.");
}

void prepare_painter(QPainter& painter) {
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
}

}  // namespace

fs::path LOGO_PATH() { return ASSETS() / "logo_card.png"; }

QFont _font(int pixel_size) {
    for (const fs::path& candidate : font_candidates()) {
        if (std::optional<QString> family = font_family(candidate)) {
            QFont font(*family);
            font.setPixelSize(pixel_size);
            font.setWeight(QFont::Bold);
            // Unhinted outlines keep fractional advances, so measured widths and
            // centring do not jump between sizes.
            font.setHintingPreference(QFont::PreferNoHinting);
            return font;
        }
    }
    return QFont();
}

QImage _brand_logo(int height) {
    std::lock_guard lock(logo_mutex);
    auto found = logo_cache.find(height);
    if (found != logo_cache.end()) return found->second;
    const fs::path file = logo_file();
    std::error_code error;
    QImage logo;
    if (fs::exists(file, error)) logo = prepare_logo(file, height);  // throws for an undecodable file
    logo_cache.emplace(height, logo);
    return logo;
}

double _text_width(const QFont& font, std::string_view text) { return TypeLine(font, qstr(text)).width(); }

std::vector<std::string> _wrap(const QFont& font, std::string_view raw_text, double max_width) {
    const std::string valid = text::drop_invalid_utf8(raw_text);  // a stray byte must not derail the walk
    const std::string_view text = valid;
    std::vector<std::string> lines;
    std::string current;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Next word: skip white space, then take everything up to the next.
        while (pos < text.size()) {
            std::size_t next = pos;
            if (!text::is_space(text::next_code_point(text, next))) break;
            pos = next;
        }
        const std::size_t start = pos;
        while (pos < text.size()) {
            std::size_t next = pos;
            if (text::is_space(text::next_code_point(text, next))) break;
            pos = next;
        }
        if (pos == start) break;
        const std::string_view word = text.substr(start, pos - start);
        std::string candidate = current.empty() ? std::string(word) : current + " " + std::string(word);
        if (current.empty() || _text_width(font, candidate) <= max_width) {
            current = std::move(candidate);
        } else {
            lines.push_back(std::move(current));
            current = std::string(word);
        }
    }
    if (!current.empty()) lines.push_back(std::move(current));
    return lines;
}

std::string _slug(std::string_view text) {
    // Unicode lower-casing first: a few non-ASCII letters lower-case to ASCII ones.
    const QString lowered = qstr(text).toLower();
    std::string slug;
    bool pending_dash = false;
    for (const char32_t c : lowered.toStdU32String()) {
        if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) {
            if (pending_dash && !slug.empty()) slug += '-';
            pending_dash = false;
            slug += char(c);
        } else {
            pending_dash = true;
        }
    }
    // Leading dashes never get written; a trailing run is dropped by `pending_dash`.
    if (slug.size() > 48) slug.resize(48);
    return slug.empty() ? "joke" : slug;
}

void _brand_chrome(QPainter& painter) {
    const QImage logo = _brand_logo(100);  // may throw: before the painter's state is saved
    painter.save();
    prepare_painter(painter);
    painter.setBrush(Qt::NoBrush);

    // A box's corners are inclusive pixels and the outline grows inwards from
    // them, so the stroke's centre line runs half its width inside the box.
    const auto outline = [&](double x0, double y0, double x1, double y1, double radius, const QColor& c, double width) {
        QPen pen(c, width);
        pen.setJoinStyle(Qt::MiterJoin);
        painter.setPen(pen);
        const double half = width / 2;
        painter.drawRoundedRect(QRectF(x0 + half, y0 + half, x1 + 1 - x0 - width, y1 + 1 - y0 - width),
                                radius - half, radius - half);
    };
    outline(56, 56, 1024, 1024, 48, colour(brand::ELECTRIC_TEAL), 4);
    outline(70, 70, 1010, 1010, 38, QColor(0x1E, 0x38, 0x55), 2);

    // Corner ticks: an L of two 46-pixel arms on each outer corner point. Lines
    // are centred on pixel centres, hence the half-pixel shift.
    QPen tick(colour(brand::NEON_YELLOW), 5);
    tick.setJoinStyle(Qt::MiterJoin);
    tick.setCapStyle(Qt::FlatCap);
    painter.setPen(tick);
    for (const auto& [cx, cy] : {std::pair{56, 56}, {56, 1024}, {1024, 56}, {1024, 1024}}) {
        const int sx = cx == 56 ? 1 : -1;
        const int sy = cy == 56 ? 1 : -1;
        const QPointF points[3] = {{cx + 0.5, cy + sy * 46 + 0.5}, {cx + 0.5, cy + 0.5}, {cx + sx * 46 + 0.5, cy + 0.5}};
        painter.drawPolyline(points, 3);
    }

    // Lockup: logo mark, then the name over the sub-line, centred as one group.
    const QFont brand_font = _font(44);
    const QFont small_font = _font(26);
    const std::string_view label = brand::APP_NAME;
    const std::string_view sub_line = brand::SUBTITLE;
    const double text_width = std::max(_text_width(brand_font, label), _text_width(small_font, sub_line));
    const double logo_block = logo.isNull() ? 0 : logo.width() + 28;
    const double left = (SIZE - (logo_block + text_width)) / 2;
    if (!logo.isNull()) painter.drawImage(QPoint(int(round_even(left)), 890), logo);
    const double text_left = left + logo_block;
    painter.setPen(colour(brand::NEON_YELLOW));
    draw_line(painter, brand_font, text_left, 900, label);
    painter.setPen(colour(brand::MUTED_GRAY));
    draw_line(painter, small_font, text_left, 958, sub_line);
    painter.restore();
}

void _waveform(QPainter& painter, double y) {
    painter.save();
    prepare_painter(painter);
    QPen pen(colour(brand::ELECTRIC_TEAL), 6);
    // Rounded joints in effect: the curve turns by at most 1.2 degrees per point,
    // where a mitred joint differs from a round one by under a thousandth of a
    // pixel. Qt's round joins would leave faint seams in the antialiased stroke.
    pen.setJoinStyle(Qt::MiterJoin);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    QPolygonF points;
    for (int x = 130; x < 950; x += 6)
        points << QPointF(x + 0.5, y + 26 * std::sin(3 * std::numbers::pi * (x - 130) / 820) + 0.5);
    painter.drawPolyline(points);
    painter.restore();
}

fs::path render_joke_card(std::string_view joke_text, std::optional<std::int64_t> joke_id,
                          const std::optional<fs::path>& out_dir) {
    require_gui_application();
    const fs::path folder = out_dir ? *out_dir : CARD_DIR();
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw CardError("Cannot create the card folder " + folder.string() + ": " + error.message() + ".");

    QImage card(SIZE, SIZE, QImage::Format_RGB32);
    // Vertical gradient from MIDNIGHT_NAVY towards DEEP_BLUE, one flat row at a time.
    const int top[3] = {10, 26, 47};
    const int bottom[3] = {18, 44, 74};
    for (int y = 0; y < SIZE; ++y) {
        int c[3];
        for (int i = 0; i < 3; ++i) c[i] = top[i] + (bottom[i] - top[i]) * y / SIZE;
        std::fill_n(reinterpret_cast<QRgb*>(card.scanLine(y)), SIZE, qRgb(c[0], c[1], c[2]));
    }

    const Block block = fit_text(joke_text, 64, 22, 1.35, 560);
    const int block_height = int(block.lines.size()) * block.line_height;
    // Sits 30 px above the vertical centre; floor division, as the block may be taller than the card.
    const int first_top = int(std::floor((SIZE - block_height) / 2.0)) - 30;
    {
        QPainter painter(&card);
        prepare_painter(painter);
        draw_centred_lines(painter, block, first_top);
        _brand_chrome(painter);
        _waveform(painter, SIZE - 250);
    }

    const std::string id = joke_id && *joke_id != 0 ? std::to_string(*joke_id) : "draft";
    const fs::path path = folder / ("jestrel-" + id + "-" + _slug(joke_text) + ".png");
    write_replacing(path, encode(card, "png", PNG_QUALITY));
    return path;
}

QImage apply_brand_frame(const QImage& picture, std::optional<std::string_view> joke_text) {
    if (picture.isNull()) throw CardError("There is no picture to frame.");
    require_gui_application();
    QImage framed = lanczos_resize(picture.convertToFormat(QImage::Format_RGB32), SIZE, SIZE);

    std::optional<Block> caption;
    int text_top = CAPTION_BOTTOM;
    if (joke_text && !joke_text->empty()) {
        caption = fit_text(*joke_text, 54, 20, 1.3, CAPTION_MAX_HEIGHT);
        text_top = CAPTION_BOTTOM - int(caption->lines.size()) * caption->line_height;
        // Navy scrim rising from transparent at its top to alpha 245 at the
        // bottom edge; always at least 430 px tall.
        const int scrim_top = std::max(0, std::min(SIZE - 430, text_top - 70));
        const int scrim_height = SIZE - scrim_top;
        const QColor navy = colour(brand::MIDNIGHT_NAVY);
        const int navy_rgb[3] = {navy.red(), navy.green(), navy.blue()};
        for (int r = 0; r < scrim_height; ++r) {
            const int a = int(round_even(245 * std::pow(double(r) / std::max(1, scrim_height - 1), 0.65)));
            int over[3];
            for (int i = 0; i < 3; ++i) over[i] = navy_rgb[i] * a;
            auto* row = reinterpret_cast<QRgb*>(framed.scanLine(scrim_top + r));
            // Exact rounding of (under * (255 - a) + navy * a) / 255.
            const auto blend = [a](int under, int navy_part) {
                const int v = under * (255 - a) + navy_part + 128;
                return (v + (v >> 8)) >> 8;
            };
            for (int x = 0; x < SIZE; ++x) {
                const QRgb p = row[x];
                row[x] = qRgb(blend(qRed(p), over[0]), blend(qGreen(p), over[1]), blend(qBlue(p), over[2]));
            }
        }
    }
    {
        QPainter painter(&framed);
        prepare_painter(painter);
        if (caption) draw_centred_lines(painter, *caption, text_top);
        _brand_chrome(painter);
        _waveform(painter, SIZE - 250);
    }
    return framed;
}

void save_jpeg(const QImage& image, const fs::path& path, int quality) {
    if (image.isNull()) throw CardError("There is no picture to save.");
    write_replacing(path, encode(image.convertToFormat(QImage::Format_RGB32), "jpeg", quality, true));
}

std::optional<PictureHeader> read_picture_header(std::string_view bytes) {
    const VipsApi& api = vips();
    const char* loader = api.find_load_buffer(bytes.data(), bytes.size());
    const std::optional<std::string> format = loader ? picture_format(loader) : std::nullopt;
    if (!format) {
        api.error_clear();
        return std::nullopt;
    }
    // Reads the header only: the pixels are decoded when they are asked for.
    VipsPtr image(api.image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr));
    if (!image) {
        api.error_clear();
        return std::nullopt;
    }
    return PictureHeader{*format, api.image_get_width(image.get()), api.image_get_height(image.get())};
}

QImage decode_picture(std::string_view bytes) {
    const VipsApi& api = vips();
    const auto failure = [] { return CardError("The picture could not be decoded: " + take_vips_error() + "."); };
    VipsPtr image(
        api.image_new_from_buffer(bytes.data(), bytes.size(), "", "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr));
    if (!image) throw failure();
    VipsImage* step = nullptr;
    if (api.colourspace(image.get(), &step, VIPS_INTERPRETATION_sRGB, nullptr) != 0) throw failure();
    VipsPtr colour_image(step);
    // Any alpha band is dropped: a framed picture is opaque.
    if (api.image_get_bands(colour_image.get()) > 3) {
        if (api.extract_band(colour_image.get(), &step, 0, "n", 3, nullptr) != 0) throw failure();
        colour_image.reset(step);
    }
    if (api.cast_uchar(colour_image.get(), &step, nullptr) != 0) throw failure();
    VipsPtr rgb_bytes(step);
    const int width = api.image_get_width(rgb_bytes.get());
    const int height = api.image_get_height(rgb_bytes.get());
    std::size_t length = 0;
    std::unique_ptr<void, void (*)(void*)> pixels(api.image_write_to_memory(rgb_bytes.get(), &length), api.free);
    if (!pixels) throw failure();
    if (api.image_get_bands(rgb_bytes.get()) != 3 || length != std::size_t(width) * height * 3)
        throw CardError("The picture could not be decoded: it has an unusual layout.");
    // One copy into an image of our own, whose rows Qt may pad as it likes.
    QImage picture(width, height, QImage::Format_RGB32);
    if (picture.isNull()) throw CardError("The picture could not be decoded: it is too large.");
    const auto* in = static_cast<const std::uint8_t*>(pixels.get());
    for (int y = 0; y < height; ++y) {
        auto* row = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < width; ++x, in += 3) row[x] = qRgb(in[0], in[1], in[2]);
    }
    return picture;
}


void override_assets_for_testing(std::optional<std::vector<fs::path>> fonts, std::optional<fs::path> logo) {
    {
        std::unique_lock lock(overrides_mutex);
        font_override = std::move(fonts);
        logo_override = std::move(logo);
    }
    std::lock_guard lock(logo_mutex);
    logo_cache.clear();
}

}  // namespace jestrel::cards
