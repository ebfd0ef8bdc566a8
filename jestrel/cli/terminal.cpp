#include "jestrel/cli/terminal.h"

#include <cstdlib>
#include <string>

#include "jestrel/core/branding.h"
#include "jestrel/core/text.h"

namespace jestrel::cli {

namespace {

// Where the complete characters of `bytes` end: a lead byte near the end whose
// sequence needs more bytes than have arrived is held back.
std::size_t complete_prefix(std::string_view bytes) {
    const std::size_t size = bytes.size();
    for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
        const auto byte = static_cast<unsigned char>(bytes[size - back]);
        if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
        const std::size_t needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
        return needed > back ? size - back : size;
    }
    return size;
}

}  // namespace

ControlEscapingBuf::~ControlEscapingBuf() { forward(true); }

void ControlEscapingBuf::write_raw(std::string_view bytes) {
    forward(true);
    target_->sputn(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

ControlEscapingBuf::int_type ControlEscapingBuf::overflow(int_type ch) {
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    pending_ += traits_type::to_char_type(ch);
    forward(false);
    return ch;
}

std::streamsize ControlEscapingBuf::xsputn(const char* s, std::streamsize n) {
    pending_.append(s, static_cast<std::size_t>(n));
    forward(false);
    return n;
}

int ControlEscapingBuf::sync() {
    forward(true);
    return target_->pubsync();
}

void ControlEscapingBuf::forward(bool everything) {
    if (pending_.empty()) return;
    const std::size_t ready = everything ? pending_.size() : complete_prefix(pending_);
    if (ready == 0) return;
    const std::string shown =
        text::escape_controls(std::string_view(pending_).substr(0, ready), text::LineBreaks::Keep);
    target_->sputn(shown.data(), static_cast<std::streamsize>(shown.size()));
    pending_.erase(0, ready);
}

int nearest_xterm_colour(std::string_view hex) {
    const auto channel = [&](std::size_t at) { return std::stoi(std::string(hex.substr(at, 2)), nullptr, 16); };
    const int rgb[3] = {channel(1), channel(3), channel(5)};
    static constexpr int LEVELS[6] = {0, 95, 135, 175, 215, 255};
    const auto distance = [&](int r, int g, int b) {
        return (r - rgb[0]) * (r - rgb[0]) + (g - rgb[1]) * (g - rgb[1]) + (b - rgb[2]) * (b - rgb[2]);
    };
    int best = 16, best_distance = 1 << 30;
    for (int i = 0; i < 216; ++i) {
        const int d = distance(LEVELS[i / 36], LEVELS[(i / 6) % 6], LEVELS[i % 6]);
        if (d < best_distance) best = 16 + i, best_distance = d;
    }
    for (int i = 0; i < 24; ++i) {
        const int level = 8 + 10 * i;
        if (distance(level, level, level) < best_distance) best = 232 + i, best_distance = distance(level, level, level);
    }
    return best;
}

void write_toned(std::ostream& out, bool colour, Tone tone, std::string_view text) {
    auto* buffer = dynamic_cast<ControlEscapingBuf*>(out.rdbuf());
    if (!colour || !buffer) {
        out << text;
        return;
    }
    std::string_view hex;
    switch (tone) {
    case Tone::Approved: hex = brand::SUCCESS_GREEN; break;
    case Tone::Rejected: hex = brand::WARN_ORANGE; break;
    case Tone::Duplicate: hex = brand::MUTED_GRAY; break;
    case Tone::Failed: hex = brand::DANGER_RED; break;
    }
    buffer->write_raw("\x1b[38;5;" + std::to_string(nearest_xterm_colour(hex)) + "m");
    out << text;
    buffer->write_raw("\x1b[0m");
}

bool colour_wanted(std::string_view when, bool out_is_terminal) {
    if (when == "always") return true;
    if (when == "never") return false;
    const char* no_color = std::getenv("NO_COLOR");
    return out_is_terminal && !(no_color && *no_color);
}

}  // namespace jestrel::cli
