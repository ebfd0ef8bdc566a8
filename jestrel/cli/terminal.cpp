#include "jestrel/cli/terminal.h"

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

}  // namespace jestrel::cli
