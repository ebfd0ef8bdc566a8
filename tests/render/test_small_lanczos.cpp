#include <gtest/gtest.h>

#include <QImage>

#include "jestrel/render/small_lanczos.h"

namespace jestrel::cards {
namespace {

QImage step_edge(int width, int height, int dark, int light) {
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int v = x < width / 2 ? dark : light;
            image.setPixel(x, y, qRgb(v, v, v));
        }
    return image;
}

// Lanczos rings at a hard edge (an averaging filter never leaves the range of
// its inputs), keeps flat ground exactly, and leaves an axis of unchanged size
// alone.
TEST(SmallLanczosTest, ShrinkingAStepRingsAtTheEdgeAndKeepsFlatGround) {
    const QImage result = small_lanczos_resize(step_edge(64, 3, 60, 180), 16, 3);
    ASSERT_EQ(result.size(), QSize(16, 3));
    EXPECT_EQ(result.format(), QImage::Format_RGB32);
    int lowest = 255, highest = 0;
    for (int x = 0; x < 16; ++x) {
        lowest = std::min(lowest, qGray(result.pixel(x, 1)));
        highest = std::max(highest, qGray(result.pixel(x, 1)));
        EXPECT_EQ(result.pixel(x, 0), result.pixel(x, 1)) << "rows of equal input stay equal, x = " << x;
        EXPECT_EQ(qAlpha(result.pixel(x, 1)), 255);
    }
    EXPECT_EQ(result.pixel(0, 1), qRgb(60, 60, 60));
    EXPECT_EQ(result.pixel(15, 1), qRgb(180, 180, 180));
    EXPECT_LT(lowest, 60);
    EXPECT_GT(highest, 180);
}

TEST(SmallLanczosTest, EnlargingAndOddSizesGiveExactlyTheAskedSize) {
    for (const QSize& size : {QSize(1, 1), QSize(7, 3), QSize(128, 5), QSize(3, 90)}) {
        const QImage result = small_lanczos_resize(step_edge(10, 6, 0, 255), size.width(), size.height());
        EXPECT_EQ(result.size(), size);
    }
}

}  // namespace
}  // namespace jestrel::cards
