#pragma once

#include <ostream>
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

// The colours of verdicts and results, as the brand palette's nearest colours of
// a 256-colour terminal.
enum class Tone { Approved, Rejected, Duplicate, Failed };

// The xterm 256-colour index nearest to a "#RRGGBB" colour (colour cube and grey ramp).
int nearest_xterm_colour(std::string_view hex);

// `text` in its tone's colour when `colour` is on, else as it is. The colour's
// sequences go to `out`'s ControlEscapingBuf raw; the text is escaped as usual.
void write_toned(std::ostream& out, bool colour, Tone tone, std::string_view text);

// Whether `jestrel` paints its output: "always", "never", or "auto" (a terminal
// and no NO_COLOR in the environment).
bool colour_wanted(std::string_view when, bool out_is_terminal);

}  // namespace jestrel::cli
