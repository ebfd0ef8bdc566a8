#include "jestrel/render/small_lanczos.h"

#include <cstdlib>
#include <memory>

#include <pixman.h>

#include "jestrel/render/cards.h"

namespace jestrel::cards {

namespace {

struct PixmanImageUnref {
    void operator()(pixman_image_t* image) const { pixman_image_unref(image); }
};
using PixmanImage = std::unique_ptr<pixman_image_t, PixmanImageUnref>;

// pixman's view of an RGB32 QImage's pixels (shared, not copied).
PixmanImage wrap(const QImage& image) {
    return PixmanImage(pixman_image_create_bits(PIXMAN_x8r8g8b8, image.width(), image.height(),
                                                reinterpret_cast<uint32_t*>(const_cast<uchar*>(image.constBits())),
                                                int(image.bytesPerLine())));
}

// The two kernels of one axis at `scale` source pixels per result pixel. On
// shrinking, pixman widens the sampling kernel by the scale, which is the
// usual Lanczos downscale; on enlarging, the Lanczos kernel reconstructs
// between source pixels; an axis kept at its size takes each pixel as it is.
struct AxisKernels {
    pixman_kernel_t reconstruct;
    pixman_kernel_t sample;
};

AxisKernels kernels_for(double scale) {
    if (scale == 1.0) return {PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_BOX};
    if (scale > 1.0) return {PIXMAN_KERNEL_IMPULSE, PIXMAN_KERNEL_LANCZOS3};
    return {PIXMAN_KERNEL_LANCZOS3, PIXMAN_KERNEL_BOX};
}

// One pass of the resize. A single two-dimensional pass would weigh every
// pair of taps (some five hundred a pixel for the logo); two passes weigh
// each axis's taps once.
QImage resample(const QImage& source, int width, int height) {
    const double scale_x = double(source.width()) / width;
    const double scale_y = double(source.height()) / height;
    PixmanImage in = wrap(source);
    QImage result(width, height, QImage::Format_RGB32);
    PixmanImage out = wrap(result);
    if (!in || !out || result.isNull()) throw CardError("The picture could not be resized: out of memory.");

    pixman_transform_t transform;
    pixman_transform_init_scale(&transform, pixman_double_to_fixed(scale_x), pixman_double_to_fixed(scale_y));
    pixman_image_set_transform(in.get(), &transform);
    const AxisKernels x = kernels_for(scale_x);
    const AxisKernels y = kernels_for(scale_y);
    int count = 0;
    // Sixteen sub-pixel phases per axis, as cairo uses for its best filter.
    pixman_fixed_t* parameters = pixman_filter_create_separable_convolution(
        &count, pixman_double_to_fixed(scale_x), pixman_double_to_fixed(scale_y), x.reconstruct, y.reconstruct,
        x.sample, y.sample, 4, 4);
    if (!parameters) throw CardError("The picture could not be resized: out of memory.");
    pixman_image_set_filter(in.get(), PIXMAN_FILTER_SEPARABLE_CONVOLUTION, parameters, count);
    std::free(parameters);
    // Edge pixels repeat outward, so the border does not darken.
    pixman_image_set_repeat(in.get(), PIXMAN_REPEAT_PAD);
    pixman_image_composite32(PIXMAN_OP_SRC, in.get(), nullptr, out.get(), 0, 0, 0, 0, 0, 0, width, height);
    return result;
}

}  // namespace

QImage small_lanczos_resize(const QImage& source, int width, int height) {
    const QImage opaque = source.convertToFormat(QImage::Format_RGB32);
    const QImage rows = resample(opaque, width, opaque.height());
    QImage result = resample(rows, width, height);
    // RGB32 wants 0xFF in the spare byte; pixman's x8 channel leaves it undefined.
    for (int line = 0; line < height; ++line) {
        auto* pixel = reinterpret_cast<QRgb*>(result.scanLine(line));
        for (int i = 0; i < width; ++i) pixel[i] |= 0xFF000000u;
    }
    return result;
}

}  // namespace jestrel::cards
