#pragma once
// A picture in memory: width x height pixels as 32-bit words 0xAARRGGBB, rows
// packed one after another. Cards and framed illustrations are drawn into it.
//
// It is our own type rather than QImage so that the command line can draw a card
// without loading Qt's GUI library, which alone costs a one-card command about
// as much time as drawing the card. Copies are deep; moves are free.
#include <cstdint>
#include <memory>

namespace jestrel::cards {

using Rgb = std::uint32_t;  // 0xAARRGGBB

constexpr Rgb rgb(int r, int g, int b) { return 0xFF000000u | (Rgb(r) << 16) | (Rgb(g) << 8) | Rgb(b); }
constexpr Rgb rgba(int r, int g, int b, int a) { return (Rgb(a) << 24) | (Rgb(r) << 16) | (Rgb(g) << 8) | Rgb(b); }
constexpr int red_of(Rgb c) { return int((c >> 16) & 0xFF); }
constexpr int green_of(Rgb c) { return int((c >> 8) & 0xFF); }
constexpr int blue_of(Rgb c) { return int(c & 0xFF); }
constexpr int alpha_of(Rgb c) { return int(c >> 24); }

// `over` laid on `under` with coverage `a` (0-255), colour channels rounded
// exactly; the alpha of `under` is kept.
constexpr Rgb mix(Rgb under, Rgb over, int a) {
    const auto channel = [a](int u, int o) { return (u * (255 - a) + o * a + 127) / 255; };
    return rgba(channel(red_of(under), red_of(over)), channel(green_of(under), green_of(over)),
                channel(blue_of(under), blue_of(over)), alpha_of(under));
}

class Picture {
public:
    Picture() = default;
    // Opaque pictures have alpha 0xFF in every pixel; the contents start black
    // (or transparent black).
    Picture(int width, int height, bool has_alpha = false);
    Picture(const Picture& other);
    Picture& operator=(const Picture& other);
    Picture(Picture&&) noexcept = default;
    Picture& operator=(Picture&&) noexcept = default;

    bool is_null() const { return pixels_ == nullptr; }
    int width() const { return width_; }
    int height() const { return height_; }
    bool has_alpha() const { return has_alpha_; }

    Rgb* row(int y) { return pixels_.get() + std::size_t(y) * std::size_t(width_); }
    const Rgb* row(int y) const { return pixels_.get() + std::size_t(y) * std::size_t(width_); }
    Rgb pixel(int x, int y) const { return row(y)[x]; }
    std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(pixels_.get()); }
    const std::uint8_t* bytes() const { return reinterpret_cast<const std::uint8_t*>(pixels_.get()); }
    std::size_t byte_count() const { return std::size_t(width_) * std::size_t(height_) * 4; }

    // The rectangle (x, y, w, h), which must lie inside the picture.
    Picture copy(int x, int y, int w, int h) const;

    friend bool operator==(const Picture& a, const Picture& b);

private:
    struct Free {
        void operator()(Rgb* memory) const;
    };
    int width_ = 0;
    int height_ = 0;
    bool has_alpha_ = false;
    std::unique_ptr<Rgb, Free> pixels_;
};

}  // namespace jestrel::cards
