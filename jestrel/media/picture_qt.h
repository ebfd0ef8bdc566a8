#pragma once
// Pictures to and from QImage, for code that links Qt's GUI library anyway (the
// window, tests, benchmarks). The core never includes this: the command line
// must not load that library to draw a card.
#include <cstring>

#include <QImage>

#include "jestrel/media/picture.h"

namespace jestrel::cards {

// ARGB32 for a picture with alpha, else RGB32: both hold 0xAARRGGBB words.
inline QImage to_qimage(const Picture& picture) {
    if (picture.is_null()) return {};
    QImage image(picture.width(), picture.height(), picture.has_alpha() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y)
        std::memcpy(image.scanLine(y), picture.row(y), std::size_t(picture.width()) * 4);
    return image;
}

inline Picture from_qimage(const QImage& image) {
    if (image.isNull()) return {};
    const QImage source = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    Picture picture(source.width(), source.height(), source.hasAlphaChannel());
    for (int y = 0; y < source.height(); ++y)
        std::memcpy(picture.row(y), source.constScanLine(y), std::size_t(source.width()) * 4);
    return picture;
}

}  // namespace jestrel::cards
