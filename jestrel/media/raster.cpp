#include "jestrel/media/raster.h"

#include <algorithm>
#include <cmath>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_STROKER_H

namespace jestrel::cards {

void Path::move_to(Point p) { elements_.push_back({Element::Move, {p}}); }
void Path::line_to(Point p) { elements_.push_back({Element::Line, {p}}); }
void Path::cubic_to(Point c1, Point c2, Point to) { elements_.push_back({Element::Cubic, {c1, c2, to}}); }
void Path::close() { elements_.push_back({Element::Close, {}}); }

Path rounded_rect(double x, double y, double width, double height, double radius) {
    // The control distance that makes a cubic Bézier a close quarter circle.
    constexpr double KAPPA = 0.5522847498;
    const double r = std::clamp(radius, 0.0, std::min(width, height) / 2);
    const double k = r * KAPPA;
    const double right = x + width;
    const double bottom = y + height;
    Path path;
    path.move_to({x + r, y});
    path.line_to({right - r, y});
    path.cubic_to({right - r + k, y}, {right, y + r - k}, {right, y + r});
    path.line_to({right, bottom - r});
    path.cubic_to({right, bottom - r + k}, {right - r + k, bottom}, {right - r, bottom});
    path.line_to({x + r, bottom});
    path.cubic_to({x + r - k, bottom}, {x, bottom - r + k}, {x, bottom - r});
    path.line_to({x, y + r});
    path.cubic_to({x, y + r - k}, {x + r - k, y}, {x + r, y});
    path.close();
    return path;
}

namespace raster_detail {

namespace {
std::mutex freetype_mutex;
}

std::unique_lock<std::mutex> lock_freetype() { return std::unique_lock(freetype_mutex); }

FT_LibraryRec_* freetype() {
    static FT_Library library = [] {
        FT_Library opened = nullptr;
        return FT_Init_FreeType(&opened) == 0 ? opened : nullptr;
    }();
    return library;
}

namespace {

struct SpanTarget {
    Picture* picture;
    int left;
    int base;
    bool y_up;
    Rgb colour;
};

void blend_spans(int y, int count, const FT_Span* spans, void* user) {
    const auto& target = *static_cast<SpanTarget*>(user);
    const int row = target.y_up ? target.base - y - 1 : target.base + y;
    if (row < 0 || row >= target.picture->height()) return;
    Rgb* line = target.picture->row(row);
    const int width = target.picture->width();
    for (int s = 0; s < count; ++s) {
        const int from = std::max(0, target.left + spans[s].x);
        const int to = std::min(width, target.left + spans[s].x + int(spans[s].len));
        const int a = spans[s].coverage;
        if (a == 255)
            for (int x = from; x < to; ++x) line[x] = (target.colour & 0x00FFFFFFu) | (line[x] & 0xFF000000u);
        else
            for (int x = from; x < to; ++x) line[x] = mix(line[x], target.colour, a);
    }
}

}  // namespace

void fill_outline(Picture& target, FT_Outline* outline, int left, int base, bool y_up, Rgb colour) {
    if (target.is_null() || !freetype()) return;
    SpanTarget span_target{&target, left, base, y_up, colour};
    FT_Raster_Params params{};
    params.source = outline;
    params.flags = FT_RASTER_FLAG_AA | FT_RASTER_FLAG_DIRECT | FT_RASTER_FLAG_CLIP;
    params.gray_spans = blend_spans;
    params.user = &span_target;
    if (y_up)
        params.clip_box = {FT_Pos(-left), FT_Pos(base - target.height()), FT_Pos(target.width() - left), FT_Pos(base)};
    else
        params.clip_box = {FT_Pos(-left), FT_Pos(-base), FT_Pos(target.width() - left), FT_Pos(target.height() - base)};
    FT_Outline_Render(freetype(), outline, &params);
}

}  // namespace raster_detail

namespace {

FT_Vector to_vector(Point p) { return {FT_Pos(std::lround(p.x * 64)), FT_Pos(std::lround(p.y * 64))}; }

struct StrokerFree {
    void operator()(FT_Stroker stroker) const { FT_Stroker_Done(stroker); }
};

}  // namespace

void stroke(Picture& target, const Path& path, const Pen& pen) {
    using Element = Path::Element;
    auto lock = raster_detail::lock_freetype();
    FT_Library library = raster_detail::freetype();
    FT_Stroker raw = nullptr;
    if (!library || FT_Stroker_New(library, &raw) != 0) return;
    std::unique_ptr<FT_StrokerRec_, StrokerFree> stroker(raw);
    FT_Stroker_Set(stroker.get(), FT_Fixed(std::lround(pen.width * 32)),  // the radius, 26.6
                   pen.cap == Cap::Round ? FT_STROKER_LINECAP_ROUND : FT_STROKER_LINECAP_BUTT,
                   pen.join == Join::Round ? FT_STROKER_LINEJOIN_ROUND : FT_STROKER_LINEJOIN_MITER_VARIABLE,
                   FT_Fixed(std::lround(pen.miter_limit * 65536)));

    // One figure at a time: a move starts a figure, a close ends it joined.
    const auto& elements = path.elements();
    for (std::size_t i = 0; i < elements.size();) {
        if (elements[i].kind != Element::Move) {
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < elements.size() && elements[end].kind != Element::Move && elements[end].kind != Element::Close)
            ++end;
        const bool closed = end < elements.size() && elements[end].kind == Element::Close;
        if (end > i + 1) {
            FT_Vector start = to_vector(elements[i].points[0]);
            FT_Stroker_BeginSubPath(stroker.get(), &start, closed ? 0 : 1);
            for (std::size_t e = i + 1; e < end; ++e) {
                if (elements[e].kind == Element::Line) {
                    FT_Vector to = to_vector(elements[e].points[0]);
                    FT_Stroker_LineTo(stroker.get(), &to);
                } else {
                    FT_Vector c1 = to_vector(elements[e].points[0]);
                    FT_Vector c2 = to_vector(elements[e].points[1]);
                    FT_Vector to = to_vector(elements[e].points[2]);
                    FT_Stroker_CubicTo(stroker.get(), &c1, &c2, &to);
                }
            }
            FT_Stroker_EndSubPath(stroker.get());
        }
        i = closed ? end + 1 : end;
    }

    FT_UInt points = 0, contours = 0;
    if (FT_Stroker_GetCounts(stroker.get(), &points, &contours) != 0 || points == 0) return;
    FT_Outline outline{};
    if (FT_Outline_New(library, points, FT_Int(contours), &outline) != 0) return;
    outline.n_points = 0;
    outline.n_contours = 0;
    FT_Stroker_Export(stroker.get(), &outline);
    raster_detail::fill_outline(target, &outline, 0, 0, false, pen.colour);
    FT_Outline_Done(library, &outline);
}

void draw_picture(Picture& target, int x, int y, const Picture& source) {
    for (int r = std::max(0, -y); r < source.height() && y + r < target.height(); ++r) {
        const Rgb* from = source.row(r);
        Rgb* to = target.row(y + r);
        for (int c = std::max(0, -x); c < source.width() && x + c < target.width(); ++c) {
            const int a = source.has_alpha() ? alpha_of(from[c]) : 255;
            if (a == 255) to[x + c] = (from[c] & 0x00FFFFFFu) | (to[x + c] & 0xFF000000u);
            else if (a > 0) to[x + c] = mix(to[x + c], from[c], a);
        }
    }
}

}  // namespace jestrel::cards
