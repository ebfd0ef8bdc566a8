#pragma once
// Antialiased shapes on a Picture: stroked paths (lines, Bézier curves, rounded
// rectangles) filled by FreeType's rasteriser, the one that also draws the type.
// Coordinates are pixels with y growing downwards; pixel (x, y) covers the
// square from (x, y) to (x + 1, y + 1).
#include <mutex>
#include <vector>

#include "jestrel/media/picture.h"

struct FT_LibraryRec_;
struct FT_Outline_;

namespace jestrel::cards {

struct Point {
    double x = 0;
    double y = 0;
};

class Path {
public:
    void move_to(Point p);
    void line_to(Point p);
    void cubic_to(Point c1, Point c2, Point to);
    // Ends the current figure joined back to its start.
    void close();

    struct Element {
        enum Kind { Move, Line, Cubic, Close } kind;
        Point points[3];
    };
    const std::vector<Element>& elements() const { return elements_; }

private:
    std::vector<Element> elements_;
};

// A rounded rectangle's outline, corners as cubic quarter circles.
Path rounded_rect(double x, double y, double width, double height, double radius);

enum class Join { Miter, Round };
enum class Cap { Flat, Round };

struct Pen {
    Rgb colour;
    double width;
    Join join = Join::Miter;
    Cap cap = Cap::Flat;
    double miter_limit = 2;  // in pen widths, past which a miter is cut off
};

// Strokes every figure of `path` with `pen` over what is already there.
void stroke(Picture& target, const Path& path, const Pen& pen);

// `source` laid over `target` with its top-left corner at (x, y), by its alpha.
void draw_picture(Picture& target, int x, int y, const Picture& source);

namespace raster_detail {
// FreeType is not thread-safe per library; every use holds this lock.
std::unique_lock<std::mutex> lock_freetype();
FT_LibraryRec_* freetype();  // null when FreeType could not start
// Fills `outline` (26.6 units) in `colour`. Outline point (0, 0) is the left
// edge of image column `left`; with `y_up`, outline y grows upwards from the
// bottom of image row `base - 1` (a glyph on a baseline), else it is the image's
// own y from row `base`.
void fill_outline(Picture& target, FT_Outline_* outline, int left, int base, bool y_up, Rgb colour);
}  // namespace raster_detail

}  // namespace jestrel::cards
