#pragma once
// The type on cards: one TrueType face at a pixel size, measured and drawn with
// FreeType, shaped with HarfBuzz and ordered with ICU's bidirectional algorithm.
//
// Drawing a card therefore needs no QGuiApplication and no font database: the
// command line renders a card without starting Qt's GUI side, which would cost
// it more than the card itself. Characters the face lacks (CJK, symbols) are
// taken from a fallback face that fontconfig names for them.
//
// Every operation is safe from any thread: the FreeType state is shared and
// guarded.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "jestrel/media/picture.h"

namespace jestrel::cards {

struct FaceFile;  // a loaded font file (typeface.cpp)

class Font {
public:
    // A null font: measures 0 wide and draws nothing.
    Font() = default;

    bool is_null() const { return face_ == nullptr; }
    int pixel_size() const { return pixel_size_; }
    std::filesystem::path file() const;
    // The face's family name, e.g. "DejaVu Sans".
    std::string family() const;
    bool is_bold() const;
    // Distance from the ascender line to the baseline, in pixels.
    double ascent() const;
    // Width of one line of UTF-8 text as it would be drawn.
    double horizontal_advance(std::string_view text) const;
    // Draws one line of UTF-8 text in `colour`, its ascender line at `top` and its
    // left end at `x`, antialiased. Ink outside the picture is clipped.
    void draw(Picture& target, double x, double top, std::string_view text, Rgb colour) const;

    friend bool operator==(const Font& a, const Font& b) {
        return a.face_ == b.face_ && a.pixel_size_ == b.pixel_size_;
    }

private:
    friend Font load_font(const std::filesystem::path& file, int pixel_size);
    friend Font default_bold_font(int pixel_size);
    Font(std::shared_ptr<FaceFile> face, int pixel_size) : face_(std::move(face)), pixel_size_(pixel_size) {}

    std::shared_ptr<FaceFile> face_;
    int pixel_size_ = 0;
};

// The face in `file` at `pixel_size` px; null when the file does not exist or is
// not a font. A file is read once per process.
Font load_font(const std::filesystem::path& file, int pixel_size);

// The system's bold sans-serif (fontconfig's choice) at `pixel_size` px; null
// when the system has no font at all.
Font default_bold_font(int pixel_size);

}  // namespace jestrel::cards
