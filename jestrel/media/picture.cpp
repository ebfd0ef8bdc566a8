#include "jestrel/media/picture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace jestrel::cards {

namespace {

// Picture-sized memory on transparent huge pages where the system offers them.
// Fresh small pages cost a page fault per 4 KiB on first touch: over a thousand
// for one card, which on a virtual machine costs more than drawing the card.
Rgb* picture_memory(std::size_t bytes) {
    constexpr std::size_t HUGE_PAGE = std::size_t(2) << 20;
    constexpr std::size_t SMALL = std::size_t(256) << 10;
    if (bytes < SMALL) {
        auto* memory = static_cast<Rgb*>(std::malloc(std::max<std::size_t>(bytes, 4)));
        if (!memory) throw std::bad_alloc();
        return memory;
    }
    const std::size_t rounded = (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE;
    auto* memory = static_cast<Rgb*>(std::aligned_alloc(HUGE_PAGE, rounded));
    if (!memory) throw std::bad_alloc();
    ::madvise(memory, rounded, MADV_HUGEPAGE);  // only advice: small pages still work
    return memory;
}

}  // namespace

void Picture::Free::operator()(Rgb* memory) const { std::free(memory); }

Picture::Picture(int width, int height, bool has_alpha) : has_alpha_(has_alpha) {
    if (width <= 0 || height <= 0) return;
    width_ = width;
    height_ = height;
    pixels_.reset(picture_memory(byte_count()));
    std::fill_n(pixels_.get(), std::size_t(width) * std::size_t(height), has_alpha ? Rgb(0) : rgb(0, 0, 0));
}

Picture::Picture(const Picture& other) : width_(other.width_), height_(other.height_), has_alpha_(other.has_alpha_) {
    if (other.is_null()) return;
    pixels_.reset(picture_memory(byte_count()));
    std::memcpy(pixels_.get(), other.pixels_.get(), byte_count());
}

Picture& Picture::operator=(const Picture& other) {
    if (this != &other) *this = Picture(other);
    return *this;
}

Picture Picture::copy(int x, int y, int w, int h) const {
    Picture part(w, h, has_alpha_);
    for (int r = 0; r < h; ++r) std::copy_n(row(y + r) + x, w, part.row(r));
    return part;
}

bool operator==(const Picture& a, const Picture& b) {
    if (a.width_ != b.width_ || a.height_ != b.height_ || a.has_alpha_ != b.has_alpha_) return false;
    return a.is_null() || std::memcmp(a.pixels_.get(), b.pixels_.get(), a.byte_count()) == 0;
}

}  // namespace jestrel::cards
