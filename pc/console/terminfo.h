// The control strings of the user's terminal type, from its terminfo entry (through ncursesw's
// terminfo layer), and their parameters filled in.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace pc {

// A terminal the view cannot use; the message says which and what to do.
class TerminalError : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct TermCaps {
    std::string cup;    // cursor to row, column
    std::string clear;  // clear the whole terminal, cursor home
    std::string sgr0, setaf, setab, bold, dim, smul, blink, rev;
    std::string civis, cnorm, cvvis;  // cursor hidden, normal, very visible
    std::string smacs, rmacs, enacs, acsc;  // line-drawing character set
    std::string smkx, rmkx;  // keypad transmit mode on and off
    std::string bel;
    int colors = 0;
    bool margin_wraps = false;  // writing the last column wraps...
    bool wrap_waits = false;  // ...only with the next character
    std::vector<std::pair<std::string, uint16_t>> keys;  // sequences of the cursor and function keys
};

// Reads the entry of terminal type `type` ($TERM when empty). Throws TerminalError when the type
// is unknown or cannot place the cursor.
TermCaps load_terminfo(const std::string& type, int fd);

// A parameterised control string with its parameters filled in (tiparm).
std::string tparm(const std::string& cap, int p1);
std::string tparm(const std::string& cap, int p1, int p2);

}  // namespace pc
