/*
 * Opens font files through FreeType, lays out one line of UTF-8 text and fills its glyph outlines
 * into a Picture. ICU first splits the line into directional runs in visual order. Each run is
 * then split into pieces by which face has the characters, using a face fontconfig names when the
 * chosen face lacks one, and HarfBuzz shapes each piece into glyph ids and pen positions. Every
 * public Font method takes the FreeType lock, sets the face's pixel size and then calls the
 * *_locked helpers. The face caches and each face's current size are shared between threads, so
 * they are valid only under that lock.
 */
#include "jestrel/media/typeface.h"

#include "jestrel/media/raster.h"

#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <fontconfig/fontconfig.h>
#include <hb-ft.h>
#include <hb.h>
#include <unicode/ubidi.h>
#include <unicode/uchar.h>

#include <QString>

namespace jestrel::cards {

namespace fs = std::filesystem;

// A font file opened once: the FreeType face and HarfBuzz's view of it. Both
// are used only under the FreeType lock.
struct FaceFile {
    fs::path path;
    FT_Face face = nullptr;
    hb_font_t* shaper = nullptr;
    // Zero until a size is first set; use_size_locked compares against it so repeated calls at one
    // size skip FreeType. Fonts sharing one FaceFile at different sizes switch it back and forth.
    int pixel_size = 0;  // the size the face is set to now

    FaceFile() = default;
    FaceFile(const FaceFile&) = delete;
    FaceFile& operator=(const FaceFile&) = delete;
    // The HarfBuzz font holds its own reference to the face, so both releases are needed before
    // FreeType frees it.
    ~FaceFile() {
        if (shaper) hb_font_destroy(shaper);
        if (face) FT_Done_Face(face);
    }
};

namespace {

// FreeType faces are not thread-safe, and the window renders on worker threads.
// One lock for all FreeType work is plenty: a card's text takes a millisecond.
using raster_detail::freetype;
using raster_detail::lock_freetype;

// Opened faces by file, a null entry for a file that is not a usable font.
std::map<fs::path, std::shared_ptr<FaceFile>>& opened_faces() {
    // Lives for the whole process and is never pruned, so each file is opened at most once. A
    // failed file is stored as null, so asking again returns null without touching the disk.
    static std::map<fs::path, std::shared_ptr<FaceFile>> faces;
    return faces;
}

// Unhinted outlines keep fractional advances, so measured widths and centring
// do not jump between sizes.
constexpr FT_Int32 LOAD_FLAGS = FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP;

// Must run under the FreeType lock. Only face index 0 of a file is opened, and bitmap-only faces
// are closed again and cached as null, because the drawing code needs outlines.
std::shared_ptr<FaceFile> open_face_locked(const fs::path& file) {
    auto& faces = opened_faces();
    if (auto found = faces.find(file); found != faces.end()) return found->second;
    std::shared_ptr<FaceFile> result;
    std::error_code error;
    FT_Face face = nullptr;
    if (freetype() && fs::is_regular_file(file, error) && FT_New_Face(freetype(), file.c_str(), 0, &face) == 0) {
        if (FT_IS_SCALABLE(face)) {
            result = std::make_shared<FaceFile>();
            result->path = file;
            result->face = face;
            result->shaper = hb_ft_font_create_referenced(face);
            // HarfBuzz loads glyphs with the same unhinted flags as drawing, so shaped advances
            // match the outlines that are filled.
            hb_ft_font_set_load_flags(result->shaper, LOAD_FLAGS);
        } else {
            FT_Done_Face(face);
        }
    }
    faces.emplace(file, result);
    return result;
}

void use_size_locked(FaceFile& face, int pixel_size) {
    if (face.pixel_size == pixel_size) return;
    // A size below 1 is sent to FreeType as 1, but the value as given is what gets stored.
    FT_Set_Pixel_Sizes(face.face, 0, FT_UInt(std::max(1, pixel_size)));
    // Without this, HarfBuzz keeps the previous scale and returns advances for the old size.
    hb_ft_font_changed(face.shaper);
    face.pixel_size = pixel_size;
}

// ---- fontconfig, only for what the chosen face cannot do ----

bool fontconfig_ready() {
    // FcInit runs once, on the first call; a failure is remembered, and every match then yields
    // nullopt.
    static const bool ready = FcInit() == FcTrue;
    return ready;
}

// The file fontconfig matches for a bold sans-serif, covering `c` when given.
std::optional<fs::path> fontconfig_match(std::optional<char32_t> c) {
    if (!fontconfig_ready()) return std::nullopt;
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
    FcPatternAddInteger(pattern, FC_WEIGHT, FC_WEIGHT_BOLD);
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    if (c) {
        FcCharSet* wanted = FcCharSetCreate();
        FcCharSetAddChar(wanted, *c);
        FcPatternAddCharSet(pattern, FC_CHARSET, wanted);
        FcCharSetDestroy(wanted);
    }
    // Config and default substitutions must be applied before matching, or the family alias and
    // default properties would not be resolved. FcFontMatch returns the closest font even when it
    // lacks `c`, so callers check coverage themselves.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    FcPatternDestroy(pattern);
    std::optional<fs::path> file;
    FcChar8* name = nullptr;
    if (match && FcPatternGetString(match, FC_FILE, 0, &name) == FcResultMatch && name)
        file = fs::path(reinterpret_cast<const char*>(name));
    if (match) FcPatternDestroy(match);
    return file;
}

// Glyph index 0 is the missing-glyph slot, so a zero index means the face lacks `c`.
bool has_glyph(const FaceFile& face, char32_t c) { return FT_Get_Char_Index(face.face, FT_ULong(c)) != 0; }

// A face that has `c`, for a character the chosen face lacks; null when the
// system has none.
FaceFile* fallback_face_locked(char32_t c) {
    // The vector keeps the fallback faces alive, which keeps the raw pointers in `by_character`
    // valid. Null results are cached too, so a character no system font has is looked up only
    // once.
    static std::vector<std::shared_ptr<FaceFile>> fallbacks;
    static std::map<char32_t, FaceFile*> by_character;
    if (auto found = by_character.find(c); found != by_character.end()) return found->second;
    FaceFile* chosen = nullptr;
    // Faces already picked for other characters are tried before asking fontconfig, which keeps
    // the number of fallback faces small.
    for (const auto& face : fallbacks)
        if (has_glyph(*face, c)) {
            chosen = face.get();
            break;
        }
    if (!chosen)
        if (const std::optional<fs::path> file = fontconfig_match(c))
            if (std::shared_ptr<FaceFile> face = open_face_locked(*file); face && has_glyph(*face, c)) {
                fallbacks.push_back(face);
                chosen = face.get();
            }
    by_character.emplace(c, chosen);
    return chosen;
}

// ---- Layout of one line ----

struct PlacedGlyph {
    FaceFile* face;
    unsigned glyph;
    double x;  // from the line's left end
    double y;  // upwards from the baseline
};

struct LineLayout {
    std::vector<PlacedGlyph> glyphs;
    double width = 0;
};

// Characters that take the face of the character before them.
bool follows_neighbour(char32_t c) {
    // Marks, format and control characters, and spaces stay in the run before them. A combining
    // accent after a fallback letter is therefore shaped with that letter, and spaces do not break
    // a run. This applies only when the primary face lacks the character.
    switch (u_charType(UChar32(c))) {
    case U_NON_SPACING_MARK: case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK:
    case U_FORMAT_CHAR: case U_CONTROL_CHAR: case U_SPACE_SEPARATOR:
        return true;
    default:
        return false;
    }
}

struct Segment {
    int start;
    int length;
    FaceFile* face;
};

// Splits [start, start + length) of `text` into runs of one face each.
std::vector<Segment> face_runs_locked(FaceFile& primary, const QString& text, int start, int length) {
    // Offsets and lengths are in UTF-16 units, the same ones later handed to HarfBuzz; a surrogate
    // pair counts as 2. For example, "a中b" with a primary face lacking 中 gives {0,1,primary},
    // {1,1,fallback}, {2,1,primary}. When no fallback exists, the character stays with the primary
    // face.
    std::vector<Segment> runs;
    for (int i = start; i < start + length;) {
        const int at = i;
        char32_t c = text.at(i).unicode();
        ++i;
        if (QChar::isHighSurrogate(c) && i < start + length && text.at(i).isLowSurrogate())
            c = QChar::surrogateToUcs4(char16_t(c), text.at(i++).unicode());
        FaceFile* face = &primary;
        if (!has_glyph(primary, c)) {
            if (follows_neighbour(c) && !runs.empty()) face = runs.back().face;
            else if (FaceFile* fallback = fallback_face_locked(c)) face = fallback;
        }
        // Neighbouring characters with the same face are merged, so HarfBuzz shapes them as one
        // piece.
        if (!runs.empty() && runs.back().face == face) runs.back().length += i - at;
        else runs.push_back({at, i - at, face});
    }
    return runs;
}

struct BidiDeleter {
    void operator()(UBiDi* bidi) const { ubidi_close(bidi); }
};

struct DirectionRun {
    int start;
    int length;
    bool right_to_left;
};

// The directional runs of a line in visual order, left to right.
std::vector<DirectionRun> visual_runs(const QString& text) {
    const auto* units = reinterpret_cast<const UChar*>(text.utf16());
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UBiDi, BidiDeleter> bidi(ubidi_openSized(int32_t(text.size()), 0, &status));
    // UBIDI_DEFAULT_LTR takes the paragraph direction from the first strong character and uses
    // left-to-right when there is none.
    if (U_SUCCESS(status)) ubidi_setPara(bidi.get(), units, int32_t(text.size()), UBIDI_DEFAULT_LTR, nullptr, &status);
    const int32_t count = U_SUCCESS(status) ? ubidi_countRuns(bidi.get(), &status) : 0;
    // On any ICU failure, or when there are no runs, the whole line becomes one left-to-right run.
    if (U_FAILURE(status) || count <= 0) return {{0, int(text.size()), false}};
    std::vector<DirectionRun> runs;
    for (int32_t i = 0; i < count; ++i) {
        int32_t start = 0, length = 0;
        const UBiDiDirection direction = ubidi_getVisualRun(bidi.get(), i, &start, &length);
        runs.push_back({int(start), int(length), direction == UBIDI_RTL});
    }
    return runs;
}

LineLayout lay_out_locked(FaceFile& primary, int pixel_size, std::string_view utf8) {
    LineLayout layout;
    // Invalid UTF-8 is replaced during conversion rather than rejected.
    const QString text = QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
    if (text.isEmpty()) return layout;
    const auto* units = reinterpret_cast<const uint16_t*>(text.utf16());
    double pen = 0;
    for (const DirectionRun& run : visual_runs(text)) {
        const bool rtl = run.right_to_left;
        std::vector<Segment> pieces = face_runs_locked(primary, text, run.start, run.length);
        // Face pieces come out in logical order, so they are reversed inside a right-to-left run.
        // HarfBuzz already returns an RTL buffer's glyphs in visual order.
        if (rtl) std::reverse(pieces.begin(), pieces.end());
        for (const Segment& piece : pieces) {
            use_size_locked(*piece.face, pixel_size);
            hb_buffer_t* buffer = hb_buffer_create();
            // The whole line goes into the buffer, with only the piece marked for shaping, so
            // HarfBuzz sees the surrounding context at piece edges.
            hb_buffer_add_utf16(buffer, units, int(text.size()), unsigned(piece.start), piece.length);
            hb_buffer_set_direction(buffer, rtl ? HB_DIRECTION_RTL : HB_DIRECTION_LTR);
            hb_buffer_guess_segment_properties(buffer);
            hb_shape(piece.face->shaper, buffer, nullptr, 0);
            unsigned count = 0;
            const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer, &count);
            const hb_glyph_position_t* position = hb_buffer_get_glyph_positions(buffer, &count);
            for (unsigned g = 0; g < count; ++g) {
                layout.glyphs.push_back(
                    {piece.face, info[g].codepoint, pen + position[g].x_offset / 64.0, position[g].y_offset / 64.0});
                pen += position[g].x_advance / 64.0;
            }
            hb_buffer_destroy(buffer);
        }
    }
    layout.width = pen;
    return layout;
}

// ---- Drawing ----

void draw_glyph_locked(Picture& picture, const PlacedGlyph& glyph, double x, double baseline, Rgb colour) {
    FT_Face face = glyph.face->face;
    if (FT_Load_Glyph(face, glyph.glyph, LOAD_FLAGS) != 0 || face->glyph->format != FT_GLYPH_FORMAT_OUTLINE) return;
    // Whole pixels go into the span positions, the fractions into the outline.
    const double gx = x + glyph.x;
    // Glyph y grows upwards, so it is subtracted from the downward-growing baseline.
    const double gy = baseline - glyph.y;
    const int left = int(std::floor(gx));
    const int base = int(std::floor(gy));
    FT_Outline* outline = &face->glyph->outline;
    // For example, gx = 10.3 and gy = 20.75 give left 10 and base 20. The outline moves right by
    // 19 units (0.3 × 64) and down by 48 units (0.75 below the line y = 20), which lands the glyph
    // at 20.75. The caller must already have set the face to the right size.
    FT_Outline_Translate(outline, FT_Pos(std::lround((gx - left) * 64)), FT_Pos(-std::lround((gy - base) * 64)));
    raster_detail::fill_outline(picture, outline, left, base, true, colour);
}

}  // namespace

fs::path Font::file() const { return face_ ? face_->path : fs::path(); }

std::string Font::family() const {
    const auto lock = lock_freetype();
    // Empty for a null font, or when the face has no family name.
    return face_ && face_->face->family_name ? face_->face->family_name : "";
}

bool Font::is_bold() const {
    const auto lock = lock_freetype();
    return face_ && (face_->face->style_flags & FT_STYLE_FLAG_BOLD) != 0;
}

double Font::ascent() const {
    if (!face_) return 0;
    const auto lock = lock_freetype();
    use_size_locked(*face_, pixel_size_);
    return face_->face->size->metrics.ascender / 64.0;
}

double Font::horizontal_advance(std::string_view text) const {
    if (!face_) return 0;
    const auto lock = lock_freetype();
    return lay_out_locked(*face_, pixel_size_, text).width;
}

void Font::draw(Picture& target, double x, double top, std::string_view text, Rgb colour) const {
    if (!face_ || target.is_null()) return;
    const auto lock = lock_freetype();
    use_size_locked(*face_, pixel_size_);
    // Glyphs from fallback faces share this baseline, taken from the primary face's ascender.
    const double baseline = top + face_->face->size->metrics.ascender / 64.0;
    const LineLayout layout = lay_out_locked(*face_, pixel_size_, text);
    for (const PlacedGlyph& glyph : layout.glyphs) {
        // Layout already set each piece's face to this size, so here it is normally a no-op.
        use_size_locked(*glyph.face, pixel_size_);
        draw_glyph_locked(target, glyph, x, baseline, colour);
    }
}

Font load_font(const fs::path& file, int pixel_size) {
    const auto lock = lock_freetype();
    std::shared_ptr<FaceFile> face = open_face_locked(file);
    return face ? Font(std::move(face), pixel_size) : Font();
}

Font default_bold_font(int pixel_size) {
    const auto lock = lock_freetype();
    // No character is given, so fontconfig picks any bold sans-serif regardless of coverage.
    const std::optional<fs::path> file = fontconfig_match(std::nullopt);
    std::shared_ptr<FaceFile> face = file ? open_face_locked(*file) : nullptr;
    return face ? Font(std::move(face), pixel_size) : Font();
}

}  // namespace jestrel::cards
