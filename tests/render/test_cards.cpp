#include "jestrel/render/cards.h"

#include <cmath>
#include <fstream>
#include <set>
#include <thread>

#include <QColor>
#include <QFontInfo>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QRawFont>

#include <gtest/gtest.h>

#include "jestrel/core/branding.h"
#include "tests/support/temp_home.h"

namespace jestrel::cards {
namespace {

namespace fs = std::filesystem;
using jestrel::testing::TempDir;
using jestrel::testing::TempHomeTest;

const char* const DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";

QRgb hex(std::string_view value) {
    return QColor(QString::fromLatin1(value.data(), qsizetype(value.size()))).rgb();
}

std::string describe(QRgb c) {
    return "(" + std::to_string(qRed(c)) + "," + std::to_string(qGreen(c)) + "," + std::to_string(qBlue(c)) + ")";
}

#define EXPECT_PIXEL(image, x, y, expected)                                                      \
    EXPECT_EQ(describe((image).pixel((x), (y))), describe(expected)) << "at (" << (x) << "," << (y) << ")"

QImage load(const fs::path& path, const char* format) {
    QImageReader reader(QString::fromStdString(path.string()));
    EXPECT_EQ(reader.format().toStdString(), format) << path;
    return reader.read();
}

QRgb gradient_row(int y) {
    return qRgb(10 + 8 * y / 1080, 26 + 18 * y / 1080, 47 + 27 * y / 1080);
}

bool is_text_white(QRgb c) { return qRed(c) > 200 && qGreen(c) > 200 && qBlue(c) > 200; }

// Tops of the bands of rows that hold white ink between x0 and x1: one per
// text line, so their spacing is the line height the type-size search chose.
std::vector<int> ink_band_tops(const QImage& image, int x0, int x1, int y0, int y1) {
    const auto ink = [&](int y) {
        for (int x = x0; x < x1; ++x)
            if (is_text_white(image.pixel(x, y))) return true;
        return false;
    };
    std::vector<int> tops;
    bool inside = ink(y0);  // a band already running at y0 is cut, not counted
    for (int y = y0 + 1; y < y1; ++y) {
        const bool here = ink(y);
        if (here && !inside) tops.push_back(y);
        inside = here;
    }
    return tops;
}

std::set<int> spacings(const std::vector<int>& tops) {
    std::set<int> out;
    for (std::size_t i = 1; i < tops.size(); ++i) out.insert(tops[i] - tops[i - 1]);
    return out;
}

// Words of one width each, so the wrap is predictable: `words` of "Mmmm".
std::string words(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += i ? " Mmmm" : "Mmmm";
    return text;
}

double advance(const QFont& font, std::string_view text) { return _text_width(font, text); }

QImage logo_image(int height) { return _brand_logo(height); }

QImage frame(const QImage& picture, std::optional<std::string_view> text = std::nullopt) {
    return apply_brand_frame(picture, text);
}

void write_logo(const fs::path& path) {
    // Upper 61.2 % (rows 0-305 of 500): black ground, a dim grey square and a
    // white square. Lower part: red, which the crop must discard.
    QImage logo(200, 500, QImage::Format_RGB32);
    logo.fill(qRgb(0, 0, 0));
    QPainter p(&logo);
    p.fillRect(QRect(10, 50, 80, 200), QColor(26, 26, 26));
    p.fillRect(QRect(110, 50, 80, 200), QColor(250, 250, 250));
    p.fillRect(QRect(0, 310, 200, 190), QColor(255, 0, 0));
    p.end();
    ASSERT_TRUE(logo.save(QString::fromStdString(path.string()), "PNG"));
}

class CardsTest : public TempHomeTest {
protected:
    ~CardsTest() override { override_assets_for_testing(std::nullopt, std::nullopt); }
    TempDir out_;
};

// ---- _slug and _wrap ----

TEST(Slug, FollowsTheFileNameRule) {
    const std::string forty_seven(47, 'a');
    const struct {
        const char* text;
        std::string slug;
    } cases[] = {
        {"Hello, World!", "hello-world"},
        {"  --Leading and trailing--  ", "leading-and-trailing"},
        {"?!...", "joke"},
        {"", "joke"},
        {"日本語のジョーク", "joke"},
        {"Ünïcode café 42", "n-code-caf-42"},      // accented letters separate
        {"\u212A", "k"},                            // Kelvin sign lower-cases to ASCII k
    };
    for (const auto& c : cases) EXPECT_EQ(_slug(c.text), c.slug) << c.text;
    EXPECT_EQ(_slug(forty_seven + " bcd"), forty_seven + "-");  // cut after the strip, may end in "-"
    EXPECT_EQ(_slug(std::string(60, 'x')), std::string(48, 'x'));
}

TEST(Wrap, GreedyOnUnicodeWhiteSpace) {
    const QFont font = _font(40);
    const double two_words = advance(font, "Mmmm Mmmm");
    using Lines = std::vector<std::string>;
    EXPECT_EQ(_wrap(font, "", 820), Lines{});
    EXPECT_EQ(_wrap(font, " \t\n\u3000 ", 820), Lines{});
    EXPECT_EQ(_wrap(font, "  one\u00a0two\n\nthree  ", 2000), (Lines{"one two three"}));
    // A candidate exactly as wide as the limit still fits; a hair less does not.
    EXPECT_EQ(_wrap(font, words(4), two_words), (Lines{"Mmmm Mmmm", "Mmmm Mmmm"}));
    EXPECT_EQ(_wrap(font, words(3), two_words - 0.01), (Lines{"Mmmm", "Mmmm", "Mmmm"}));
    // A word wider than the limit stands alone and is never broken.
    EXPECT_EQ(_wrap(font, "a Supercalifragilistic b", 10), (Lines{"a", "Supercalifragilistic", "b"}));
    EXPECT_EQ(_wrap(font, "bad\xff byte", 2000), (Lines{"bad byte"}));
}

// ---- Fonts ----

TEST_F(CardsTest, FontWalksTheCandidatesThenFallsBackToQtsDefault) {
    const fs::path broken = out_.path() / "broken.ttf";
    jestrel::testing::write_text(broken, "not a font");
    override_assets_for_testing(std::vector<fs::path>{"/nonexistent/a.ttf", broken, DEJAVU}, std::nullopt);
    QFont font = _font(64);
    EXPECT_EQ(font.pixelSize(), 64);
    EXPECT_EQ(QFontInfo(font).family().toStdString(), "DejaVu Sans");
    EXPECT_TRUE(QFontInfo(font).bold());

    override_assets_for_testing(std::vector<fs::path>{"/nonexistent/a.ttf", broken}, std::nullopt);
    font = _font(64);
    EXPECT_EQ(font, QFont());  // the default, at its own size: 64 is not applied
    // The card still renders with it.
    const fs::path card = render_joke_card("No fonts anywhere", 3, out_.path());
    EXPECT_EQ(load(card, "png").size(), QSize(SIZE, SIZE));
}

// Pixels of the card's text area that are strongly coloured: white type on navy
// has none, so any that appear come from a colour glyph.
int colourful_pixels(const QImage& card) {
    int count = 0;
    for (int y = 300; y < 780; ++y)
        for (int x = 130; x < 950; ++x) {
            const QColor c = QColor::fromRgb(card.pixel(x, y));
            count += c.hsvSaturation() > 120 && c.value() > 120;
        }
    return count;
}

bool font_has(const char* family, char32_t character) {
    return QRawFont::fromFont(QFont(QString::fromLatin1(family))).supportsCharacter(character);
}

// Characters the bold face lacks come from the system's fallback fonts: an
// emoji in colour where a colour emoji font is installed, other scripts from
// the fonts that cover them, instead of empty boxes.
TEST_F(CardsTest, FallbackFontsDrawWhatTheFaceLacks) {
    EXPECT_EQ(colourful_pixels(load(render_joke_card("Plain words only", 1, out_.path()), "png")), 0);
    if (!font_has("Noto Color Emoji", U'\U0001F600')) GTEST_SKIP() << "no colour emoji font (fonts-noto-color-emoji)";
    EXPECT_GT(colourful_pixels(load(render_joke_card("Grinning \U0001F600", 2, out_.path()), "png")), 200);

    // Right-to-left text in a script the face has (Hebrew) keeps its order and
    // lands centred like any line.
    const QImage hebrew = load(render_joke_card("\u05e9\u05dc\u05d5\u05dd", 3, out_.path()), "png");
    int first = SIZE, last = 0;
    for (int y = 300; y < 780; ++y)
        for (int x = 100; x < 980; ++x)
            if (is_text_white(hebrew.pixel(x, y))) first = std::min(first, x), last = std::max(last, x);
    EXPECT_NEAR((first + last) / 2.0, SIZE / 2.0, 6);
}

// ---- Text card ----

TEST_F(CardsTest, TextCardLayout) {
    const fs::path path = render_joke_card("Short one.", 7);
    EXPECT_EQ(path, home() / "cards" / "jestrel-7-short-one.png");
    const QImage card = load(path, "png");
    ASSERT_EQ(card.size(), QSize(SIZE, SIZE));
    EXPECT_FALSE(card.hasAlphaChannel());

    // Every corner pixel carries the gradient, the very first one included.
    EXPECT_PIXEL(card, 0, 0, qRgb(10, 26, 47));
    EXPECT_PIXEL(card, 1079, 0, qRgb(10, 26, 47));
    EXPECT_PIXEL(card, 0, 1079, qRgb(17, 43, 73));
    // Gradient rows outside the chrome, and inside it where nothing is drawn.
    for (int y : {0, 1, 300, 539, 540, 1000, 1079}) {
        EXPECT_PIXEL(card, 5, y, gradient_row(y));
        EXPECT_PIXEL(card, 1075, y, gradient_row(y));
    }
    EXPECT_PIXEL(card, 1079, 1079, qRgb(17, 43, 73));  // the bottom colour itself is never reached
    EXPECT_PIXEL(card, 540, 20, gradient_row(20));
    EXPECT_PIXEL(card, 540, 200, gradient_row(200));

    // Outer border (rows 56-59), inner border (rows 70-71), a corner tick.
    EXPECT_PIXEL(card, 540, 57, hex(brand::ELECTRIC_TEAL));
    EXPECT_PIXEL(card, 540, 1022, hex(brand::ELECTRIC_TEAL));
    EXPECT_PIXEL(card, 57, 540, hex(brand::ELECTRIC_TEAL));
    EXPECT_PIXEL(card, 540, 70, qRgb(0x1E, 0x38, 0x55));
    EXPECT_PIXEL(card, 1009, 540, qRgb(0x1E, 0x38, 0x55));
    for (const auto& [x, y] : {std::pair{55, 80}, {80, 55}, {1025, 1000}, {1000, 1025}, {55, 1000}, {1025, 80}})
        EXPECT_PIXEL(card, x, y, hex(brand::NEON_YELLOW));

    // The waveform: teal on its path, one and a half periods dipping first.
    for (int x = 130; x < 950; x += 6 * 17) {
        const int y = int(std::lround(830 + 26 * std::sin(3 * M_PI * (x - 130) / 820)));
        EXPECT_PIXEL(card, x, y, hex(brand::ELECTRIC_TEAL));
    }
    EXPECT_PIXEL(card, 130 + 820 / 6, 830, gradient_row(830));  // below the dip's peak, away from the line

    // One line at size 64: ink within the 86-pixel line from floor((1080-86)/2)-30 = 467.
    const std::vector<int> bands = ink_band_tops(card, 130, 950, 100, 800);
    ASSERT_EQ(bands.size(), 1u);
    EXPECT_GE(bands[0], 467);
    EXPECT_LT(bands[0], 467 + 20);
    for (int y = 100; y < 467; ++y) EXPECT_FALSE(is_text_white(card.pixel(540, y)));

    // Lockup: the label in yellow starts where the group's centring puts it.
    const QImage logo = logo_image(100);
    ASSERT_FALSE(logo.isNull());  // the shipped logo
    const double text_width =
        std::max(advance(_font(44), "Jestrel AI"), advance(_font(26), "Comedy Engine by Orbenvale"));
    const double left = (SIZE - (logo.width() + 28 + text_width)) / 2;
    // An opaque logo pixel lands unchanged where the logo is pasted.
    bool compared = false;
    for (int y = 0; y < logo.height() && !compared; ++y)
        for (int x = 0; x < logo.width() && !compared; ++x)
            if (qAlpha(logo.pixel(x, y)) == 255 && qRed(logo.pixel(x, y)) > 200) {
                EXPECT_PIXEL(card, int(std::lrint(left)) + x, 890 + y, logo.pixel(x, y) | 0xFF000000u);
                compared = true;
            }
    EXPECT_TRUE(compared);
    int first_yellow = SIZE;
    for (int y = 900; y < 950; ++y)
        for (int x = int(left) + logo.width(); x < SIZE; ++x)
            if (card.pixel(x, y) == hex(brand::NEON_YELLOW)) first_yellow = std::min(first_yellow, x);
    EXPECT_NEAR(first_yellow, left + logo.width() + 28, 4);
}

TEST_F(CardsTest, TypeSizeSearchAndItsLastResort) {
    // Seven lines at 64 need 7 x 86 = 602 > 560: the card drops to 60 (81-pixel lines).
    const QFont at64 = _font(64);
    std::string seven;
    for (int n = 1; _wrap(at64, seven, 820).size() < 7; ++n) seven = words(n);
    ASSERT_EQ(_wrap(at64, seven, 820).size(), 7u);
    ASSERT_LE(_wrap(_font(60), seven, 820).size() * 81, 560u);
    const QImage card = load(render_joke_card(seven, 1, out_.path()), "png");
    EXPECT_EQ(spacings(ink_band_tops(card, 130, 950, 0, 800)), std::set<int>{81});

    // Far too long for 24: drawn at 20 (27-pixel lines) and cut off at both edges.
    const QImage longest = load(render_joke_card(words(700), 2, out_.path()), "png");
    EXPECT_EQ(spacings(ink_band_tops(longest, 140, 940, 80, 780)), std::set<int>{27});
    bool ink_at_top = false;
    for (int x = 140; x < 940; ++x) ink_at_top = ink_at_top || is_text_white(longest.pixel(x, 2));
    EXPECT_TRUE(ink_at_top);
}

TEST_F(CardsTest, FileNamesAndReplacement) {
    EXPECT_EQ(render_joke_card("", std::nullopt, out_.path()).filename(), "jestrel-draft-joke.png");
    EXPECT_EQ(render_joke_card("Zero", 0, out_.path()).filename(), "jestrel-draft-zero.png");
    const fs::path first = render_joke_card("Same joke", 12, out_.path() / "a" / "b");
    const fs::path again = render_joke_card("Same joke", 12, out_.path() / "a" / "b");
    EXPECT_EQ(first, again);
    EXPECT_EQ(first, out_.path() / "a" / "b" / "jestrel-12-same-joke.png");
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(first.parent_path())) ++files;
    EXPECT_EQ(files, 1u);  // no temporary file left behind
    // An empty joke: chrome and waveform only.
    const QImage empty = load(out_.path() / "jestrel-draft-joke.png", "png");
    EXPECT_TRUE(ink_band_tops(empty, 130, 950, 80, 790).empty());
}

TEST_F(CardsTest, UnwritableOutputFolderIsAClearError) {
    const fs::path file = out_.path() / "plain-file";
    jestrel::testing::write_text(file, "x");
    try {
        render_joke_card("Where do I go?", 1, file / "cards");
        FAIL() << "no error";
    } catch (const CardError& e) {
        EXPECT_NE(std::string(e.what()).find((file / "cards").string()), std::string::npos) << e.what();
    }
    EXPECT_THROW(save_jpeg(QImage(8, 8, QImage::Format_RGB32), file / "framed.jpg"), CardError);
}

// ---- Logo ----

TEST_F(CardsTest, LogoIsCroppedScaledKeyedAndCached) {
    const fs::path logo_path = out_.path() / "logo_card.png";
    write_logo(logo_path);
    override_assets_for_testing(std::nullopt, logo_path);
    const QImage logo = logo_image(100);
    ASSERT_EQ(logo.size(), QSize(65, 100));  // crop 200 x 306, width round(200 x 100 / 306)
    EXPECT_EQ(logo.format(), QImage::Format_ARGB32);
    EXPECT_EQ(logo.pixel(2, 2), qRgba(0, 0, 0, 0));                      // luma 0: transparent
    EXPECT_EQ(logo.pixel(16, 50), qRgba(26, 26, 26, 96));                // luma 26: round(255 x 12 / 32)
    EXPECT_EQ(logo.pixel(49, 50), qRgba(250, 250, 250, 255));            // bright: opaque
    for (int y = 0; y < logo.height(); ++y)
        for (int x = 0; x < logo.width(); ++x) ASSERT_LT(qRed(logo.pixel(x, y)) - qGreen(logo.pixel(x, y)), 60);

    EXPECT_FALSE(fs::exists(home() / "cache"));  // kept in memory only, never written anywhere

    // Kept for the life of the process: a changed file is not picked up.
    QImage other(10, 10, QImage::Format_RGB32);
    other.fill(Qt::white);
    other.save(QString::fromStdString(logo_path.string()), "PNG");
    EXPECT_EQ(logo_image(100), logo);
}

TEST_F(CardsTest, MissingLogoCentresTheTextAlone) {
    override_assets_for_testing(std::nullopt, out_.path() / "no-such-logo.png");
    EXPECT_TRUE(_brand_logo(100).isNull());
    const QImage card = load(render_joke_card("Logo? What logo?", 4, out_.path()), "png");
    const double width = advance(_font(26), "Comedy Engine by Orbenvale");
    int first = SIZE, last = 0;
    for (int y = 958; y < 1000; ++y)
        for (int x = 100; x < 980; ++x)  // inside the borders
            if (qBlue(card.pixel(x, y)) > 150) first = std::min(first, x), last = std::max(last, x);
    const double expected_left = (SIZE - width) / 2;
    EXPECT_NEAR(first, expected_left, 4);
    EXPECT_NEAR(last, expected_left + width, 4);
}

TEST_F(CardsTest, UndecodableLogoIsAnError) {
    const fs::path logo_path = out_.path() / "logo_card.png";
    jestrel::testing::write_text(logo_path, "\x89PNG but not really");
    override_assets_for_testing(std::nullopt, logo_path);
    EXPECT_THROW(render_joke_card("Broken logo", 5, out_.path()), CardError);
}

// ---- Brand frame ----

QImage two_tone(int width, int height, int split_x) {
    QImage picture(width, height, QImage::Format_RGB32);
    picture.fill(qRgb(200, 40, 30));
    QPainter(&picture).fillRect(QRect(split_x, 0, width - split_x, height), QColor(20, 90, 200));
    return picture;
}

QRgb under_scrim(QRgb picture, int alpha) {
    const auto mix = [alpha](int under, int navy) { return int(std::lround((under * (255 - alpha) + navy * alpha) / 255.0)); };
    return qRgb(mix(qRed(picture), 10), mix(qGreen(picture), 26), mix(qBlue(picture), 47));
}

int scrim_alpha(int row, int height) { return int(std::lrint(245 * std::pow(double(row) / (height - 1), 0.65))); }

TEST_F(CardsTest, FrameStretchesWithoutScrimWhenThereIsNoText) {
    // Twice as wide as tall, red on the left quarter: stretched, not cropped.
    const QImage picture = two_tone(2000, 1000, 500);
    const QImage before = picture.copy();
    const QImage framed = frame(picture);
    EXPECT_EQ(picture, before);
    ASSERT_EQ(framed.size(), QSize(SIZE, SIZE));
    EXPECT_FALSE(framed.hasAlphaChannel());
    EXPECT_PIXEL(framed, 100, 300, qRgb(200, 40, 30));
    EXPECT_PIXEL(framed, 500, 300, qRgb(20, 90, 200));
    EXPECT_PIXEL(framed, 5, 1079, qRgb(200, 40, 30));  // no scrim
    EXPECT_PIXEL(framed, 540, 57, hex(brand::ELECTRIC_TEAL));
    EXPECT_PIXEL(framed, 130, 830, hex(brand::ELECTRIC_TEAL));
    EXPECT_THROW(apply_brand_frame(QImage()), CardError);

    // Any size and format, down to a single grey pixel.
    QImage dot(1, 1, QImage::Format_Grayscale8);
    dot.fill(128);
    EXPECT_PIXEL(apply_brand_frame(dot), 540, 300, qRgb(128, 128, 128));
}

TEST_F(CardsTest, FrameScrimAndCaption) {
    const QImage picture = two_tone(1024, 1024, 1024);  // all red
    const QRgb red = qRgb(200, 40, 30);

    // Blank text: the scrim from row 650, no caption.
    QImage framed = frame(picture, std::string_view("   "));
    EXPECT_PIXEL(framed, 5, 649, red);
    for (int row : {0, 1, 200, 429}) EXPECT_PIXEL(framed, 5, 650 + row, under_scrim(red, scrim_alpha(row, 430)));
    EXPECT_PIXEL(framed, 540, 700, under_scrim(red, scrim_alpha(50, 430)));

    // One line at 54: text top 784 - 70 = 714, scrim from 644.
    framed = frame(picture, std::string_view("Caption!"));
    EXPECT_PIXEL(framed, 5, 643, red);
    EXPECT_PIXEL(framed, 5, 1079, under_scrim(red, 245));
    EXPECT_PIXEL(framed, 5, 644 + 100, under_scrim(red, scrim_alpha(100, 436)));
    std::vector<int> bands = ink_band_tops(framed, 130, 950, 600, 800);
    ASSERT_EQ(bands.size(), 1u);
    EXPECT_GE(bands[0], 714);
    EXPECT_LT(bands[0], 730);

    // Too long for 22: drawn at 18 (23-pixel lines); the scrim then starts near the top.
    framed = frame(picture, std::string_view(words(400)));
    EXPECT_EQ(spacings(ink_band_tops(framed, 140, 940, 100, 780)), std::set<int>{23});
    EXPECT_PIXEL(framed, 5, 1079, under_scrim(red, 245));
}

TEST_F(CardsTest, FramedPictureSavesAsJpeg) {
    const fs::path path = out_.path() / "framed.jpg";
    save_jpeg(apply_brand_frame(two_tone(512, 512, 256), std::string_view("A joke")), path);
    const QImage saved = load(path, "jpeg");
    EXPECT_EQ(saved.size(), QSize(SIZE, SIZE));
}

// ---- Threads ----

TEST_F(CardsTest, ConcurrentRendersShareOneLogo) {
    override_assets_for_testing(std::nullopt, std::nullopt);  // empty cache: first use happens below
    std::vector<fs::path> paths(6);
    std::vector<QImage> frames(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&, i] { paths[i] = render_joke_card("Thread " + std::to_string(i), i + 1, out_.path()); });
    for (int i = 0; i < 2; ++i)
        threads.emplace_back([&, i] { frames[i] = apply_brand_frame(two_tone(600, 600, 300), std::string_view("Hi")); });
    for (std::thread& t : threads) t.join();

    // Everything below the caption area is the same chrome and lockup on every card.
    const QImage reference = load(paths[0], "png").copy(0, 870, SIZE, 210);
    for (const fs::path& path : paths) EXPECT_EQ(load(path, "png").copy(0, 870, SIZE, 210), reference) << path;
    EXPECT_TRUE(frames[0] == frames[1]);
}

}  // namespace
}  // namespace jestrel::cards
