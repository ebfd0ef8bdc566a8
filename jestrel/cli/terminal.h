#pragma once

#include <streambuf>
#include <string>
#include <string_view>

namespace jestrel::cli {

// Everything `jestrel` prints passes through one of these. Jokes, captions,
// account names and service errors come from outside and may hold escape
// sequences, a bell or direction overrides; here they become visible escapes
// ("\x1b", "\u202e"), so the terminal only ever receives the sequences the
// program chose itself, through write_raw. Line breaks and tabs pass.
class ControlEscapingBuf : public std::streambuf {
public:
    explicit ControlEscapingBuf(std::streambuf* target) : target_(target) {}
    ~ControlEscapingBuf() override;
    ControlEscapingBuf(const ControlEscapingBuf&) = delete;
    ControlEscapingBuf& operator=(const ControlEscapingBuf&) = delete;

    // Bytes the program itself chose (colour), passed through untouched.
    void write_raw(std::string_view bytes);

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

private:
    // Escapes and forwards what is pending; an incomplete UTF-8 sequence at the
    // end waits for its other bytes unless `everything` is set.
    void forward(bool everything);

    std::streambuf* target_;
    std::string pending_;
};

}  // namespace jestrel::cli
