#pragma once

// Lanczos-3 resampling of small pictures (the brand logo) with pixman, the
// pixel engine under cairo and the X server. It is one small library that
// loads in well under a millisecond, where libvips and the hundred libraries
// under it take longer to open than a whole text card takes to draw; the big
// resize of an outside picture, already decoded by libvips, stays there.

#include <QImage>

namespace jestrel::cards {

// `source` shrunk or enlarged to exactly `width` x `height` (both at least 1),
// one axis at a time. Transparency is dropped: the result is opaque RGB32.
QImage small_lanczos_resize(const QImage& source, int width, int height);

}  // namespace jestrel::cards
