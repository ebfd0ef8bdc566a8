#include "jestrel/media/cards.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <random>
#include <shared_mutex>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>

// glib (under vips) uses the word "signals"; Qt's keywords are off in this
// project, so the two headers can meet here. Keep vips out of headers.
#include <vips/vips.h>

#include <jpeglib.h>
#include <libdeflate.h>
#include <png.h>

#include "jestrel/core/branding.h"
#include "jestrel/core/config.h"
#include "jestrel/core/fileio.h"
#include "jestrel/core/runtime_library.h"
#include "jestrel/core/text.h"
#include "jestrel/media/raster.h"

namespace jestrel::cards {

namespace fs = std::filesystem;

fs::path CARD_DIR() { return app_paths().APP_DIR / "cards"; }
fs::path ASSETS() { return ASSETS_ROOT() / "assets"; }

namespace {

// "#RRGGBB" as an opaque colour.
Rgb colour(std::string_view hex) {
    unsigned value = 0;
    std::sscanf(std::string(hex).c_str(), "#%6x", &value);
    return 0xFF000000u | value;
}

QString qstr(std::string_view utf8) { return QString::fromUtf8(utf8.data(), qsizetype(utf8.size())); }

// Round half to even, as the layout's numbers are defined.
long round_even(double value) { return std::lrint(value); }

// ---- Test seams: the font list and the logo file ----

std::shared_mutex overrides_mutex;
std::optional<std::vector<fs::path>> font_override;
std::optional<fs::path> logo_override;

std::vector<fs::path> font_candidates() {
    std::shared_lock lock(overrides_mutex);
    if (font_override) return *font_override;
    return std::vector<fs::path>(FONT_CANDIDATES.begin(), FONT_CANDIDATES.end());
}

// ---- libvips ----
//
// libvips and the four dozen libraries under it are opened on the first resize,
// not linked: mapping them costs every start of the command line about 18 ms,
// and most commands never touch a picture. The declarations still come from
// vips.h, so each pointer has the library's own type.

struct VipsApi {
    decltype(&::vips_version) version = nullptr;
    decltype(&::vips_init) init = nullptr;
    decltype(&::vips_cache_set_max) cache_set_max = nullptr;
    decltype(&::vips_error_buffer) error_buffer = nullptr;
    decltype(&::vips_error_clear) error_clear = nullptr;
    decltype(&::vips_image_new_from_memory) image_new_from_memory = nullptr;
    decltype(&::vips_reducev) reducev = nullptr;
    decltype(&::vips_rot90) rot90 = nullptr;
    decltype(&::vips_rot270) rot270 = nullptr;
    decltype(&::vips_resize) resize = nullptr;
    decltype(&::vips_gravity) gravity = nullptr;
    decltype(&::vips_image_get_width) image_get_width = nullptr;
    decltype(&::vips_image_get_height) image_get_height = nullptr;
    decltype(&::vips_image_write_to_memory) image_write_to_memory = nullptr;
    decltype(&::vips_foreign_find_load_buffer) find_load_buffer = nullptr;
    decltype(&::vips_image_new_from_buffer) image_new_from_buffer = nullptr;
    decltype(&::vips_colourspace) colourspace = nullptr;
    decltype(&::vips_extract_band) extract_band = nullptr;
    decltype(&::vips_cast_uchar) cast_uchar = nullptr;
    decltype(&::vips_image_get_bands) image_get_bands = nullptr;
    decltype(&::vips_block_untrusted_set) block_untrusted_set = nullptr;
    // glib's, reached through libvips (which links them): unreferencing images
    // and freeing the buffers libvips hands out.
    decltype(&::g_object_unref) object_unref = nullptr;
    decltype(&::g_free) free = nullptr;
};

// The library's file name carries its ABI version, the one these headers
// describe.
std::string vips_soname() { return "libvips.so." + std::to_string(VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE); }

// Opens and starts libvips; empty with a reason when that is not possible.
std::optional<VipsApi> load_vips(std::string& failure) {
    // Never closed: libvips keeps worker threads and type registrations alive.
    // glib's functions are found through libvips, which links them.
    RuntimeLibrary library(vips_soname());
    VipsApi api;
    library.bind("vips_version", api.version);
    library.bind("vips_init", api.init);
    library.bind("vips_cache_set_max", api.cache_set_max);
    library.bind("vips_error_buffer", api.error_buffer);
    library.bind("vips_error_clear", api.error_clear);
    library.bind("vips_image_new_from_memory", api.image_new_from_memory);
    library.bind("vips_reducev", api.reducev);
    library.bind("vips_rot90", api.rot90);
    library.bind("vips_rot270", api.rot270);
    library.bind("vips_resize", api.resize);
    library.bind("vips_gravity", api.gravity);
    library.bind("vips_image_get_width", api.image_get_width);
    library.bind("vips_image_get_height", api.image_get_height);
    library.bind("vips_image_write_to_memory", api.image_write_to_memory);
    library.bind("vips_foreign_find_load_buffer", api.find_load_buffer);
    library.bind("vips_image_new_from_buffer", api.image_new_from_buffer);
    library.bind("vips_colourspace", api.colourspace);
    library.bind("vips_extract_band", api.extract_band);
    library.bind("vips_cast_uchar", api.cast_uchar);
    library.bind("vips_image_get_bands", api.image_get_bands);
    library.bind("vips_block_untrusted_set", api.block_untrusted_set);
    library.bind("g_object_unref", api.object_unref);
    library.bind("g_free", api.free);
    if (!library.ok()) {
        failure = library.failure();
        return std::nullopt;
    }
    if (api.version(3) - api.version(5) != VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE) {
        failure = "ABI mismatch";
        return std::nullopt;
    }
    if (api.init("jestrel") != 0) {
        failure = api.error_buffer();
        return std::nullopt;
    }
    // Every call wraps fresh memory, so a cached operation is never reused;
    // the cache would only keep finished images (and their memory) alive.
    api.cache_set_max(0);
    // Pictures come from outside: only libvips' own decoders may read them, never
    // the general-purpose ones (ImageMagick and the like) with their wide reach.
    api.block_untrusted_set(TRUE);
    return api;
}

const VipsApi& vips() {
    static std::string failure;
    static const std::optional<VipsApi> api = load_vips(failure);
    if (!api) throw CardError("The image library could not be started: " + text::trim(failure) + ".");
    return *api;
}

struct VipsUnref {
    void operator()(VipsImage* image) const { vips().object_unref(image); }
};
using VipsPtr = std::unique_ptr<VipsImage, VipsUnref>;

std::string take_vips_error() {
    std::string message = vips().error_buffer();
    vips().error_clear();
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    return message;
}

// Lanczos-3 weights of every output position along one axis: for a shrink the
// kernel widens with the scale, so each output pixel averages all the source
// pixels it covers (the usual antialiased Lanczos).
struct Taps {
    std::vector<int> first;       // first source index per output position
    std::vector<int> count;       // how many source indices it takes
    std::vector<double> weights;  // `count` normalised weights per position, packed
    std::vector<std::size_t> at;  // where each position's weights start
};

Taps lanczos_taps(int in_size, int out_size) {
    constexpr double PI = std::numbers::pi;
    const auto lanczos3 = [](double x) {
        x = std::abs(x);
        if (x < 1e-9) return 1.0;
        if (x >= 3) return 0.0;
        return 3 * std::sin(PI * x) * std::sin(PI * x / 3) / (PI * PI * x * x);
    };
    const double scale = double(in_size) / out_size;
    const double stretch = std::max(1.0, scale);
    const double support = 3 * stretch;
    Taps taps;
    for (int i = 0; i < out_size; ++i) {
        const double centre = (i + 0.5) * scale;
        const int lo = std::max(0, int(std::floor(centre - support)));
        const int hi = std::min(in_size, int(std::ceil(centre + support)));
        taps.first.push_back(lo);
        taps.count.push_back(hi - lo);
        taps.at.push_back(taps.weights.size());
        double total = 0;
        for (int k = lo; k < hi; ++k) total += lanczos3((k + 0.5 - centre) / stretch);
        for (int k = lo; k < hi; ++k)
            taps.weights.push_back(total != 0 ? lanczos3((k + 0.5 - centre) / stretch) / total : 0);
    }
    return taps;
}

// Lanczos-3 resize of a small opaque RGB32 image (the logo), in plain code.
// Drawing a text card needs nothing else of libvips, and opening libvips with
// its dozens of libraries and format modules costs a one-card command more than
// the card itself; big pictures still go through lanczos_resize below.
Picture lanczos_resize_small(const Picture& src, int width, int height) {
    const Taps across = lanczos_taps(src.width(), width);
    const Taps down = lanczos_taps(src.height(), height);
    // Horizontal pass into three float channels per pixel.
    std::vector<double> rows(std::size_t(src.height()) * width * 3);
    for (int y = 0; y < src.height(); ++y) {
        const Rgb* line = src.row(y);
        for (int x = 0; x < width; ++x) {
            double r = 0, g = 0, b = 0;
            const double* w = &across.weights[across.at[std::size_t(x)]];
            for (int k = 0; k < across.count[std::size_t(x)]; ++k) {
                const Rgb p = line[across.first[std::size_t(x)] + k];
                r += w[k] * red_of(p);
                g += w[k] * green_of(p);
                b += w[k] * blue_of(p);
            }
            double* out = &rows[(std::size_t(y) * width + x) * 3];
            out[0] = r, out[1] = g, out[2] = b;
        }
    }
    const auto channel = [](double v) { return int(std::clamp(std::lround(v), 0L, 255L)); };
    Picture result(width, height);
    for (int y = 0; y < height; ++y) {
        Rgb* line = result.row(y);
        const double* w = &down.weights[down.at[std::size_t(y)]];
        for (int x = 0; x < width; ++x) {
            double r = 0, g = 0, b = 0;
            for (int k = 0; k < down.count[std::size_t(y)]; ++k) {
                const double* in = &rows[(std::size_t(down.first[std::size_t(y)] + k) * width + x) * 3];
                r += w[k] * in[0];
                g += w[k] * in[1];
                b += w[k] * in[2];
            }
            line[x] = rgb(channel(r), channel(g), channel(b));
        }
    }
    return result;
}

// Lanczos-3 resize of an opaque RGB32 image to exactly `width` x `height`.
// libvips reads the picture's pixels in place (four bands: B, G, R and the
// constant 0xFF byte), so nothing is copied on the way in.
Picture lanczos_resize(const Picture& src, int width, int height) {
    const VipsApi& vips_api = vips();
    VipsPtr in(vips_api.image_new_from_memory(src.bytes(), src.byte_count(), src.width(), src.height(), 4,
                                              VIPS_FORMAT_UCHAR));
    if (!in) throw CardError("The picture could not be resized: " + take_vips_error() + ".");
    const auto check = [](int status) {
        if (status != 0) throw CardError("The picture could not be resized: " + take_vips_error() + ".");
    };
    const double hshrink = double(src.width()) / width;
    const double vshrink = double(src.height()) / height;
    VipsPtr out;
    if (hshrink >= 1 && vshrink >= 1) {
        // Shrinking both ways (the usual case: a model's 2K picture): two vertical
        // Lanczos passes with a quarter turn between them. libvips vectorises its
        // vertical pass but not its horizontal one; this halves the time of a
        // plain vips_resize for the same kernel.
        VipsImage* step = nullptr;
        check(vips_api.reducev(in.get(), &step, vshrink, "kernel", VIPS_KERNEL_LANCZOS3, nullptr));
        VipsPtr rows(step);
        check(vips_api.rot90(rows.get(), &step, nullptr));
        VipsPtr turned(step);
        check(vips_api.reducev(turned.get(), &step, hshrink, "kernel", VIPS_KERNEL_LANCZOS3, nullptr));
        VipsPtr both(step);
        check(vips_api.rot270(both.get(), &step, nullptr));
        out.reset(step);
    } else {
        // Enlarging along an axis: vips_resize, which interpolates there.
        VipsImage* step = nullptr;
        check(vips_api.resize(in.get(), &step, 1 / hshrink, "vscale", 1 / vshrink, "kernel", VIPS_KERNEL_LANCZOS3,
                          nullptr));
        out.reset(step);
    }
    // The size is rounded from a product of doubles; pin it exactly.
    if (vips_api.image_get_width(out.get()) != width || vips_api.image_get_height(out.get()) != height) {
        VipsImage* fixed = nullptr;
        check(vips_api.gravity(out.get(), &fixed, VIPS_COMPASS_DIRECTION_NORTH_WEST, width, height, "extend",
                           VIPS_EXTEND_COPY, nullptr));
        out.reset(fixed);
    }
    std::size_t length = 0;
    void* pixels = vips_api.image_write_to_memory(out.get(), &length);
    if (!pixels) throw CardError("The picture could not be resized: " + take_vips_error() + ".");
    Picture result(width, height);
    std::memcpy(result.bytes(), pixels, std::min(length, result.byte_count()));
    vips_api.free(pixels);
    // Opaque pixels want 0xFF in the spare byte; ringing may have nudged it.
    for (int y = 0; y < height; ++y)
        for (Rgb* p = result.row(y); p != result.row(y) + width; ++p) *p |= 0xFF000000u;
    return result;
}

// The formats whose libvips decoders may read outside bytes, by loader class.
std::optional<std::string> picture_format(std::string_view loader) {
    for (const auto& [marker, name] : {std::pair{"Png", "png"}, {"Jpeg", "jpeg"}, {"Webp", "webp"}, {"Gif", "gif"}})
        if (loader.find(marker) != std::string_view::npos) return std::string(name);
    return std::nullopt;
}

// libdeflate's level 1 packs a card about a tenth bigger than level 6 in well
// under half the time; a card is written once and uploaded once.
constexpr int PNG_LEVEL = 1;

void put_be32(std::string& out, std::uint32_t value) {
    const char bytes[4] = {char(value >> 24), char(value >> 16), char(value >> 8), char(value)};
    out.append(bytes, 4);
}

void put_chunk(std::string& out, const char type[4], const std::string_view data) {
    put_be32(out, std::uint32_t(data.size()));
    const std::size_t start = out.size();
    out.append(type, 4);
    out.append(data);
    put_be32(out, std::uint32_t(libdeflate_crc32(0, out.data() + start, out.size() - start)));
}

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// Packs the rows of an RGB32 image into PNG scan lines (a filter byte, then 8-bit
// R, G, B) in its own memory, from the top down: every packed row starts before
// and ends before the pixels it still has to read. Returns the packed size.
std::size_t pack_scan_lines_in_place(Picture& image) {
    const int w = image.width();
    const int h = image.height();
    const std::size_t stride = std::size_t(w) * 3 + 1;
    std::uint8_t* const bytes = image.bytes();
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = bytes + std::size_t(w) * 4 * y;
        std::uint8_t* out = bytes + stride * y;
        *out++ = 0;  // filter type None
        for (int x = 0; x < w; ++x) {
            Rgb p;
            std::memcpy(&p, row + std::size_t(x) * 4, 4);  // read the pixel before its bytes are overwritten
            *out++ = std::uint8_t(red_of(p));
            *out++ = std::uint8_t(green_of(p));
            *out++ = std::uint8_t(blue_of(p));
        }
    }
    return stride * h;
}

// PNG bytes of an opaque RGB32 image, which is used up (its memory holds the
// scan lines on the way): 8-bit RGB, every row unfiltered, one zlib stream from
// libdeflate. A card is mostly flat rows, which deflate finds as long repeats
// without any filter. Packing in place spares a second picture-sized buffer.
std::string encode_png(Picture image) {
    thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> compressor{
        libdeflate_alloc_compressor(PNG_LEVEL)};
    if (!compressor || image.is_null()) throw CardError("The card could not be encoded: out of memory.");
    const int w = image.width();
    const int h = image.height();
    const std::size_t raw_size = pack_scan_lines_in_place(image);
    const std::size_t bound = libdeflate_zlib_compress_bound(compressor.get(), raw_size);
    const auto idat = std::make_unique_for_overwrite<char[]>(bound);  // only the written part is touched
    const std::size_t idat_size =
        libdeflate_zlib_compress(compressor.get(), image.bytes(), raw_size, idat.get(), bound);
    if (idat_size == 0) throw CardError("The card could not be encoded.");

    std::string header;
    put_be32(header, std::uint32_t(w));
    put_be32(header, std::uint32_t(h));
    header += '\x08';        // bit depth
    header += '\x02';        // colour type: RGB
    header.append(3, '\0');  // deflate, adaptive filtering, no interlace
    std::string png("\x89PNG\r\n\x1a\n", 8);
    png.reserve(idat_size + 64);
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", std::string_view(idat.get(), idat_size));
    put_chunk(png, "IEND", {});
    return png;
}

struct JpegFailure {
    std::string reason;
};

[[noreturn]] void jpeg_error_exit(j_common_ptr info) {
    char message[JMSG_LENGTH_MAX] = {};
    (*info->err->format_message)(info, message);
    throw JpegFailure{message};
}

// Baseline JPEG with optimised Huffman tables, 4:2:0, from libjpeg.
std::string encode_jpeg(const Picture& image, int quality) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    errors.error_exit = jpeg_error_exit;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    std::vector<JSAMPLE> line(std::size_t(image.width()) * 3);
    try {
        jpeg_create_compress(&info);
        jpeg_mem_dest(&info, &buffer, &size);
        info.image_width = JDIMENSION(image.width());
        info.image_height = JDIMENSION(image.height());
        info.input_components = 3;
        info.in_color_space = JCS_RGB;
        jpeg_set_defaults(&info);
        jpeg_set_quality(&info, quality, TRUE);
        info.optimize_coding = TRUE;
        jpeg_start_compress(&info, TRUE);
        for (int y = 0; y < image.height(); ++y) {
            const Rgb* row = image.row(y);
            for (int x = 0; x < image.width(); ++x) {
                line[std::size_t(x) * 3] = JSAMPLE(red_of(row[x]));
                line[std::size_t(x) * 3 + 1] = JSAMPLE(green_of(row[x]));
                line[std::size_t(x) * 3 + 2] = JSAMPLE(blue_of(row[x]));
            }
            JSAMPROW rows[1] = {line.data()};
            jpeg_write_scanlines(&info, rows, 1);
        }
        jpeg_finish_compress(&info);
    } catch (const JpegFailure& failure) {
        jpeg_destroy_compress(&info);
        std::free(buffer);
        throw CardError("The picture could not be encoded as JPEG: " + failure.reason + ".");
    }
    jpeg_destroy_compress(&info);
    std::string bytes(reinterpret_cast<const char*>(buffer), size);
    std::free(buffer);
    return bytes;
}

// Replaces `path` with `bytes` through a temporary file in the same folder and
// a rename, so a reader (the preview, an uploader) never sees half a picture.
// No fsync: a card is re-rendered from its joke whenever it is needed again.
void write_replacing(const fs::path& path, const std::string& bytes) {
    const fs::path folder = path.parent_path();
    thread_local std::mt19937_64 random{std::random_device{}()};
    const fs::path temporary = folder / ("." + path.filename().string() + "." + std::to_string(random() % 1000000000) + ".tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0)
        throw CardError("Cannot write in the folder " + folder.string() + ": " + std::strerror(errno) + ".");
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            ::unlink(temporary.c_str());
            throw CardError("Cannot write " + path.string() + ": " + std::strerror(error) + ".");
        }
        done += std::size_t(n);
    }
    if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw CardError("Cannot write " + path.string() + ": " + std::strerror(error) + ".");
    }
}

// ---- Logo cache ----

std::mutex logo_mutex;
std::map<int, Picture> logo_cache;  // a null picture marks a missing logo

fs::path logo_file() {
    std::shared_lock lock(overrides_mutex);
    return logo_override ? *logo_override : LOGO_PATH();
}

// The logo file's pixels, opaque (any transparency of the file is dropped: the
// mark is keyed from its dark ground).
Picture read_png(const fs::path& file) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, file.c_str()))
        throw CardError("The logo file " + file.string() + " cannot be read: " + image.message + ".");
    if (image.width > 20000 || image.height > 20000) {
        png_image_free(&image);
        throw CardError("The logo file " + file.string() + " cannot be read: it is too large.");
    }
    image.format = PNG_FORMAT_BGRA;  // the byte order of 0xAARRGGBB words in memory here
    Picture picture(int(image.width), int(image.height));
    if (!png_image_finish_read(&image, nullptr, picture.bytes(), 0, nullptr))
        throw CardError("The logo file " + file.string() + " cannot be read: " + image.message + ".");
    for (int y = 0; y < picture.height(); ++y)
        for (Rgb* p = picture.row(y); p != picture.row(y) + picture.width(); ++p) *p |= 0xFF000000u;
    return picture;
}

Picture prepare_logo(const fs::path& file, int height) {
    const Picture source = read_png(file);
    const int crop_height = std::max(1, int(round_even(source.height() * 0.612)));
    const Picture cropped = source.copy(0, 0, source.width(), std::min(crop_height, source.height()));
    const int width = std::max(1L, round_even(double(cropped.width()) * height / cropped.height()));
    const Picture opaque = lanczos_resize_small(cropped, int(width), height);
    Picture logo(opaque.width(), opaque.height(), true);
    for (int y = 0; y < logo.height(); ++y) {
        Rgb* row = logo.row(y);
        for (int x = 0; x < logo.width(); ++x) {
            const Rgb p = opaque.pixel(x, y);
            const double luma = 0.299 * red_of(p) + 0.587 * green_of(p) + 0.114 * blue_of(p);
            int alpha = 255;
            if (luma <= 14) alpha = 0;
            else if (luma < 46) alpha = int(round_even(255 * (luma - 14) / 32));
            row[x] = rgba(red_of(p), green_of(p), blue_of(p), alpha);
        }
    }
    return logo;
}

// ---- The prepared logo, kept between runs ----
//
// Preparing the logo (decoding, cropping, resampling, keying) costs a one-card
// command more than drawing the card, so the result is kept in APP_DIR/cache,
// stamped with the identity of the file it came from: any change to that file
// prepares it anew. The copy is only a shortcut; when it cannot be read or
// written, the logo is prepared as usual.

fs::path prepared_logo_file(int height) {
    return app_paths().APP_DIR / "cache" / ("logo-" + std::to_string(height) + ".argb");
}

std::string prepared_logo_stamp(const fs::path& file, int height) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return {};
    return "jestrel prepared logo 1\n" + file.string() + "\n" + std::to_string(status.st_dev) + " " +
           std::to_string(status.st_ino) + " " + std::to_string(status.st_size) + " " +
           std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec) + " " +
           std::to_string(height) + "\n";
}

// The stamp, "width height\n", then the ARGB32 pixels row by row.
Picture read_prepared_logo(int height, const std::string& stamp) {
    if (stamp.empty()) return {};
    const std::optional<std::string> bytes = read_file(prepared_logo_file(height), 1u << 20);
    if (!bytes || !bytes->starts_with(stamp)) return {};
    const std::size_t line_end = bytes->find('\n', stamp.size());
    if (line_end == std::string::npos) return {};
    int width = 0, rows = 0;
    if (std::sscanf(bytes->c_str() + stamp.size(), "%d %d", &width, &rows) != 2 || rows != height || width <= 0 ||
        width > 4 * SIZE)
        return {};
    const std::size_t pixels = std::size_t(width) * rows * 4;
    if (bytes->size() - (line_end + 1) != pixels) return {};
    Picture logo(width, rows, true);
    for (int y = 0; y < rows; ++y)
        std::memcpy(logo.row(y), bytes->data() + line_end + 1 + std::size_t(y) * width * 4, std::size_t(width) * 4);
    return logo;
}

void keep_prepared_logo(int height, const std::string& stamp, const Picture& logo) {
    if (stamp.empty() || logo.is_null()) return;
    std::string bytes = stamp + std::to_string(logo.width()) + " " + std::to_string(logo.height()) + "\n";
    for (int y = 0; y < logo.height(); ++y)
        bytes.append(reinterpret_cast<const char*>(logo.row(y)), std::size_t(logo.width()) * 4);
    std::error_code error;
    fs::create_directories(prepared_logo_file(height).parent_path(), error);
    try {
        write_file_atomically(prepared_logo_file(height), bytes);
    } catch (const std::exception&) {
        // A read-only home or a full disk: the next run prepares the logo again.
    }
}

// ---- Layout helpers ----

struct Block {
    Font font;
    std::vector<std::string> lines;
    int line_height = 0;
};

// The largest size from `start` down in steps of 4 whose wrapped block fits
// `max_height`; when none above `floor_size` does, the size the steps end on,
// unchecked.
Block fit_text(std::string_view text, int start, int floor_size, double leading, int max_height) {
    int size = start;
    while (size > floor_size) {
        Font font = _font(size);
        std::vector<std::string> lines = _wrap(font, text, SIZE - 2 * 130);
        const int line_height = int(size * leading);
        if (int(lines.size()) * line_height <= max_height) return {font, std::move(lines), line_height};
        size -= 4;
    }
    Font font = _font(size);
    return {font, _wrap(font, text, SIZE - 2 * 130), int(size * leading)};
}

// Text placed by the left end of its ascender line.
void draw_centred_lines(Picture& canvas, const Block& block, double top) {
    const Rgb ink = colour(brand::SOFT_WHITE);
    for (const std::string& line : block.lines) {
        block.font.draw(canvas, (SIZE - block.font.horizontal_advance(line)) / 2.0, top, line, ink);
        top += block.line_height;
    }
}

}  // namespace

fs::path LOGO_PATH() { return ASSETS() / "logo_card.png"; }

Font _font(int pixel_size) {
    for (const fs::path& candidate : font_candidates())
        if (Font font = load_font(candidate, pixel_size); !font.is_null()) return font;
    return default_bold_font(pixel_size);
}

Picture _brand_logo(int height) {
    std::lock_guard lock(logo_mutex);
    auto found = logo_cache.find(height);
    if (found != logo_cache.end()) return found->second;
    const fs::path file = logo_file();
    std::error_code error;
    Picture logo;
    if (fs::exists(file, error)) {
        const std::string stamp = prepared_logo_stamp(file, height);
        logo = read_prepared_logo(height, stamp);
        if (logo.is_null()) {
            logo = prepare_logo(file, height);  // throws for an undecodable file
            keep_prepared_logo(height, stamp, logo);
        }
    }
    logo_cache.emplace(height, logo);
    return logo;
}

std::vector<std::string> _wrap(const Font& font, std::string_view raw_text, double max_width) {
    const std::string valid = text::drop_invalid_utf8(raw_text);  // a stray byte must not derail the walk
    const std::string_view text = valid;
    std::vector<std::string> lines;
    std::string current;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Next word: skip white space, then take everything up to the next.
        while (pos < text.size()) {
            std::size_t next = pos;
            if (!text::is_space(text::next_code_point(text, next))) break;
            pos = next;
        }
        const std::size_t start = pos;
        while (pos < text.size()) {
            std::size_t next = pos;
            if (text::is_space(text::next_code_point(text, next))) break;
            pos = next;
        }
        if (pos == start) break;
        const std::string_view word = text.substr(start, pos - start);
        std::string candidate = current.empty() ? std::string(word) : current + " " + std::string(word);
        if (current.empty() || font.horizontal_advance(candidate) <= max_width) {
            current = std::move(candidate);
        } else {
            lines.push_back(std::move(current));
            current = std::string(word);
        }
    }
    if (!current.empty()) lines.push_back(std::move(current));
    return lines;
}

std::string _slug(std::string_view text) {
    // Unicode lower-casing first: a few non-ASCII letters lower-case to ASCII ones.
    const QString lowered = qstr(text).toLower();
    std::string slug;
    bool pending_dash = false;
    for (const char32_t c : lowered.toStdU32String()) {
        if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) {
            if (pending_dash && !slug.empty()) slug += '-';
            pending_dash = false;
            slug += char(c);
        } else {
            pending_dash = true;
        }
    }
    // Leading dashes never get written; a trailing run is dropped by `pending_dash`.
    if (slug.size() > 48) slug.resize(48);
    return slug.empty() ? "joke" : slug;
}

void _brand_chrome(Picture& canvas) {
    const Picture logo = _brand_logo(100);

    // A box's corners are inclusive pixels and the outline grows inwards from
    // them, so the stroke's centre line runs half its width inside the box.
    const auto outline = [&](double x0, double y0, double x1, double y1, double radius, Rgb c, double width) {
        const double half = width / 2;
        stroke(canvas,
               rounded_rect(x0 + half, y0 + half, x1 + 1 - x0 - width, y1 + 1 - y0 - width, radius - half),
               Pen{c, width, Join::Miter, Cap::Flat});
    };
    outline(56, 56, 1024, 1024, 48, colour(brand::ELECTRIC_TEAL), 4);
    outline(70, 70, 1010, 1010, 38, rgb(0x1E, 0x38, 0x55), 2);

    // Corner ticks: an L of two 46-pixel arms on each outer corner point. Lines
    // are centred on pixel centres, hence the half-pixel shift.
    Path ticks;
    for (const auto& [cx, cy] : {std::pair{56, 56}, {56, 1024}, {1024, 56}, {1024, 1024}}) {
        const int sx = cx == 56 ? 1 : -1;
        const int sy = cy == 56 ? 1 : -1;
        ticks.move_to({cx + 0.5, cy + sy * 46 + 0.5});
        ticks.line_to({cx + 0.5, cy + 0.5});
        ticks.line_to({cx + sx * 46 + 0.5, cy + 0.5});
    }
    stroke(canvas, ticks, Pen{colour(brand::NEON_YELLOW), 5, Join::Miter, Cap::Flat});

    // Lockup: logo mark, then the name over the sub-line, centred as one group.
    const Font brand_font = _font(44);
    const Font small_font = _font(26);
    const std::string_view label = brand::APP_NAME;
    const std::string_view sub_line = brand::SUBTITLE;
    const double text_width =
        std::max(brand_font.horizontal_advance(label), small_font.horizontal_advance(sub_line));
    const double logo_block = logo.is_null() ? 0 : logo.width() + 28;
    const double left = (SIZE - (logo_block + text_width)) / 2;
    if (!logo.is_null()) draw_picture(canvas, int(round_even(left)), 890, logo);
    const double text_left = left + logo_block;
    brand_font.draw(canvas, text_left, 900, label, colour(brand::NEON_YELLOW));
    small_font.draw(canvas, text_left, 958, sub_line, colour(brand::MUTED_GRAY));
}

void _waveform(Picture& canvas, double y) {
    // Mitred joints are round ones in effect: the curve turns by at most 1.2
    // degrees per point, where the two differ by under a thousandth of a pixel.
    Path wave;
    for (int x = 130; x < 950; x += 6) {
        const Point point{x + 0.5, y + 26 * std::sin(3 * std::numbers::pi * (x - 130) / 820) + 0.5};
        if (x == 130) wave.move_to(point);
        else wave.line_to(point);
    }
    stroke(canvas, wave, Pen{colour(brand::ELECTRIC_TEAL), 6, Join::Miter, Cap::Round});
}

fs::path render_joke_card(std::string_view joke_text, std::optional<std::int64_t> joke_id,
                          const std::optional<fs::path>& out_dir) {
    const fs::path folder = out_dir ? *out_dir : CARD_DIR();
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw CardError("Cannot create the card folder " + folder.string() + ": " + error.message() + ".");

    Picture card(SIZE, SIZE);
    // Vertical gradient from MIDNIGHT_NAVY towards DEEP_BLUE, one flat row at a time.
    const int top[3] = {10, 26, 47};
    const int bottom[3] = {18, 44, 74};
    for (int y = 0; y < SIZE; ++y) {
        int c[3];
        for (int i = 0; i < 3; ++i) c[i] = top[i] + (bottom[i] - top[i]) * y / SIZE;
        std::fill_n(card.row(y), SIZE, rgb(c[0], c[1], c[2]));
    }

    const Block block = fit_text(joke_text, 64, 22, 1.35, 560);
    const int block_height = int(block.lines.size()) * block.line_height;
    // Sits 30 px above the vertical centre; floor division, as the block may be taller than the card.
    const int first_top = int(std::floor((SIZE - block_height) / 2.0)) - 30;
    draw_centred_lines(card, block, first_top);
    _brand_chrome(card);
    _waveform(card, SIZE - 250);

    const std::string id = joke_id && *joke_id != 0 ? std::to_string(*joke_id) : "draft";
    const fs::path path = folder / ("jestrel-" + id + "-" + _slug(joke_text) + ".png");
    write_replacing(path, encode_png(std::move(card)));
    return path;
}

Picture apply_brand_frame(const Picture& picture, std::optional<std::string_view> joke_text) {
    if (picture.is_null()) throw CardError("There is no picture to frame.");
    Picture framed = lanczos_resize(picture, SIZE, SIZE);

    std::optional<Block> caption;
    int text_top = CAPTION_BOTTOM;
    if (joke_text && !joke_text->empty()) {
        caption = fit_text(*joke_text, 54, 20, 1.3, CAPTION_MAX_HEIGHT);
        text_top = CAPTION_BOTTOM - int(caption->lines.size()) * caption->line_height;
        // Navy scrim rising from transparent at its top to alpha 245 at the
        // bottom edge; always at least 430 px tall.
        const int scrim_top = std::max(0, std::min(SIZE - 430, text_top - 70));
        const int scrim_height = SIZE - scrim_top;
        const Rgb navy = colour(brand::MIDNIGHT_NAVY);
        const int navy_rgb[3] = {red_of(navy), green_of(navy), blue_of(navy)};
        for (int r = 0; r < scrim_height; ++r) {
            const int a = int(round_even(245 * std::pow(double(r) / std::max(1, scrim_height - 1), 0.65)));
            int over[3];
            for (int i = 0; i < 3; ++i) over[i] = navy_rgb[i] * a;
            Rgb* row = framed.row(scrim_top + r);
            // Exact rounding of (under * (255 - a) + navy * a) / 255.
            const auto blend = [a](int under, int navy_part) {
                const int v = under * (255 - a) + navy_part + 128;
                return (v + (v >> 8)) >> 8;
            };
            for (int x = 0; x < SIZE; ++x) {
                const Rgb p = row[x];
                row[x] = rgb(blend(red_of(p), over[0]), blend(green_of(p), over[1]), blend(blue_of(p), over[2]));
            }
        }
    }
    if (caption) draw_centred_lines(framed, *caption, text_top);
    _brand_chrome(framed);
    _waveform(framed, SIZE - 250);
    return framed;
}

std::optional<PictureHeader> read_picture_header(std::string_view bytes) {
    const VipsApi& api = vips();
    const char* loader = api.find_load_buffer(bytes.data(), bytes.size());
    const std::optional<std::string> format = loader ? picture_format(loader) : std::nullopt;
    if (!format) {
        api.error_clear();
        return std::nullopt;
    }
    // Reads the header only: the pixels are decoded when they are asked for.
    VipsPtr image(api.image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr));
    if (!image) {
        api.error_clear();
        return std::nullopt;
    }
    return PictureHeader{*format, api.image_get_width(image.get()), api.image_get_height(image.get())};
}

Picture decode_picture(std::string_view bytes) {
    const VipsApi& api = vips();
    const auto failure = [] { return CardError("The picture could not be decoded: " + take_vips_error() + "."); };
    VipsPtr image(
        api.image_new_from_buffer(bytes.data(), bytes.size(), "", "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr));
    if (!image) throw failure();
    VipsImage* step = nullptr;
    if (api.colourspace(image.get(), &step, VIPS_INTERPRETATION_sRGB, nullptr) != 0) throw failure();
    VipsPtr colour_image(step);
    // Any alpha band is dropped: a framed picture is opaque.
    if (api.image_get_bands(colour_image.get()) > 3) {
        if (api.extract_band(colour_image.get(), &step, 0, "n", 3, nullptr) != 0) throw failure();
        colour_image.reset(step);
    }
    if (api.cast_uchar(colour_image.get(), &step, nullptr) != 0) throw failure();
    VipsPtr rgb_bytes(step);
    const int width = api.image_get_width(rgb_bytes.get());
    const int height = api.image_get_height(rgb_bytes.get());
    std::size_t length = 0;
    std::unique_ptr<void, void (*)(void*)> pixels(api.image_write_to_memory(rgb_bytes.get(), &length), api.free);
    if (!pixels) throw failure();
    if (api.image_get_bands(rgb_bytes.get()) != 3 || length != std::size_t(width) * height * 3)
        throw CardError("The picture could not be decoded: it has an unusual layout.");
    Picture picture(width, height);
    const auto* in = static_cast<const std::uint8_t*>(pixels.get());
    for (int y = 0; y < height; ++y) {
        Rgb* row = picture.row(y);
        for (int x = 0; x < width; ++x, in += 3) row[x] = rgb(in[0], in[1], in[2]);
    }
    return picture;
}

void save_jpeg(const Picture& image, const fs::path& path, int quality) {
    if (image.is_null()) throw CardError("There is no picture to save.");
    write_replacing(path, encode_jpeg(image, quality));
}

void override_assets_for_testing(std::optional<std::vector<fs::path>> fonts, std::optional<fs::path> logo) {
    {
        std::unique_lock lock(overrides_mutex);
        font_override = std::move(fonts);
        logo_override = std::move(logo);
    }
    std::lock_guard lock(logo_mutex);
    logo_cache.clear();
}

}  // namespace jestrel::cards
