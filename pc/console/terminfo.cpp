#include "pc/console/terminfo.h"

#include <cstdlib>

#include "pc/console/keys.h"

// Last, as these define a macro for every capability name.
#include <curses.h>
#include <term.h>

namespace pc {

namespace {

std::string string_cap(const char* name) {
    const char* value = tigetstr(name);
    if (value == nullptr || value == reinterpret_cast<const char*>(-1)) return {};
    return value;
}

struct KeyCap {
    const char* name;
    uint16_t key_word;
};

constexpr KeyCap key_caps[] = {
    {"kcuu1", key::up},          {"kcud1", key::down},         {"kcub1", key::left},
    {"kcuf1", key::right},       {"khome", key::home},         {"kend", key::end},
    {"kpp", key::page_up},       {"knp", key::page_down},      {"kich1", key::insert},
    {"kdch1", key::del},         {"kcbt", key::shift_tab},      {"kent", key::enter},
    {"kf1", key::function(1)},   {"kf2", key::function(2)},    {"kf3", key::function(3)},
    {"kf4", key::function(4)},   {"kf5", key::function(5)},    {"kf6", key::function(6)},
    {"kf7", key::function(7)},   {"kf8", key::function(8)},    {"kf9", key::function(9)},
    {"kf10", key::function(10)}, {"kf11", key::function(11)}, {"kf12", key::function(12)},
};

}  // namespace

TermCaps load_terminfo(const std::string& type, int fd) {
    const char* env = std::getenv("TERM");
    const std::string name = !type.empty() ? type : env != nullptr ? env : "";
    if (name.empty()) throw TerminalError("TERM is not set; set it to your terminal's type, for example TERM=xterm-256color");
    int error = 0;
    if (setupterm(name.c_str(), fd, &error) != OK) {
        if (error == -1) throw TerminalError("no terminfo database was found for TERM=" + name + "; install ncurses-base (or ncurses-term)");
        throw TerminalError("TERM=" + name + " is not a terminal type this system knows; set TERM to your terminal's type, for example TERM=xterm-256color");
    }
    TermCaps caps;
    caps.cup = string_cap("cup");
    caps.clear = string_cap("clear");
    caps.sgr0 = string_cap("sgr0");
    caps.setaf = string_cap("setaf");
    caps.setab = string_cap("setab");
    caps.bold = string_cap("bold");
    caps.dim = string_cap("dim");
    caps.smul = string_cap("smul");
    caps.blink = string_cap("blink");
    caps.rev = string_cap("rev");
    caps.civis = string_cap("civis");
    caps.cnorm = string_cap("cnorm");
    caps.cvvis = string_cap("cvvis");
    caps.smacs = string_cap("smacs");
    caps.rmacs = string_cap("rmacs");
    caps.enacs = string_cap("enacs");
    caps.acsc = string_cap("acsc");
    caps.smkx = string_cap("smkx");
    caps.rmkx = string_cap("rmkx");
    caps.bel = string_cap("bel");
    caps.colors = tigetnum("colors");
    caps.margin_wraps = tigetflag("am") > 0;
    caps.wrap_waits = tigetflag("xenl") > 0;
    for (const KeyCap& k : key_caps) {
        std::string sequence = string_cap(k.name);
        if (!sequence.empty()) caps.keys.emplace_back(std::move(sequence), k.key_word);
    }
    del_curterm(cur_term);
    if (caps.cup.empty() || caps.clear.empty()) {
        throw TerminalError("TERM=" + name + " cannot place the cursor; run 4417mtr in a terminal such as xterm, or set TERM to its type");
    }
    return caps;
}

std::string tparm(const std::string& cap, int p1) {
    const char* s = tiparm(cap.c_str(), p1);
    return s != nullptr ? s : "";
}

std::string tparm(const std::string& cap, int p1, int p2) {
    const char* s = tiparm(cap.c_str(), p1, p2);
    return s != nullptr ? s : "";
}

}  // namespace pc
