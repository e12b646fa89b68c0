#include "pc/console/console.h"

#include <climits>
#include <cstdarg>

#include "pc/console/console_backend.h"
#include "pc/console/formatted_text.h"
#include "pc/console/key_script.h"
#include "pc/port/port.h"

namespace pc {

static_assert(screen_columns == TextScreen::columns && screen_rows == TextScreen::rows);

namespace {

std::unique_ptr<Console>& installed() {
    static std::unique_ptr<Console> console;
    return console;
}

TextScreen& text() { return console().screen(); }

bool on_screen(int x, int y) { return x >= 1 && x <= screen_columns && y >= 1 && y <= screen_rows; }

bool rectangle_on_screen(int left, int top, int right, int bottom) {
    return on_screen(left, top) && on_screen(right, bottom) && left <= right && top <= bottom;
}

}  // namespace

// --- the installed console ---

Console::Console() : Console(std::make_shared<KeyScript>()) {}

Console::Console(std::shared_ptr<KeySource> keys, std::shared_ptr<ScreenView> view)
    : keys_(std::move(keys)), view_(std::move(view)) {}

Console::~Console() { release(); }

void Console::release() {
    if (!view_ || released_) return;
    present();
    view_->release();
    released_ = true;
}

void Console::attach(std::shared_ptr<KeySource> keys, std::shared_ptr<ScreenView> view) {
    keys_ = std::move(keys);
    view_ = std::move(view);
    released_ = false;
    idle_polls_ = 0;
    if (view_ && meter_state_) view_->show_meter_state(*meter_state_);
}

void Console::set_overlay(std::unique_ptr<Overlay> overlay) {
    overlay_ = std::move(overlay);
    if (overlay_ && meter_state_) overlay_->show_meter_state(*meter_state_);
}

void Console::show_meter_state(const MeterState& state) {
    if (meter_state_ == state) return;
    meter_state_ = state;
    if (overlay_) overlay_->show_meter_state(state);
    if (view_) view_->show_meter_state(state);
}

void Console::present() {
    if (view_) view_->present(screen_, overlay_.get());
}

bool Console::key_hit() {
    if (view_) view_->poll(screen_, overlay_.get());
    if (keys_->key_waiting()) {
        idle_polls_ = 0;
        return true;
    }
    Link* l = link();
    const uint64_t now = l != nullptr ? l->now_ns() : 0;
    idle_polls_ = now - last_poll_ns_ < busy_gap_ns ? idle_polls_ + 1 : 0;
    if (idle_polls_ > 0) {
        // Spinning in a wait for a key: the board goes on meanwhile. Its clock may move by that,
        // which is no port access, so the next poll measures from here.
        if (l != nullptr) l->waiting();
        keys_->idle(idle_polls_);
    }
    last_poll_ns_ = l != nullptr ? l->now_ns() : 0;
    return false;
}

uint16_t Console::read_key() {
    present();
    idle_polls_ = 0;
    // The program is about to wait for the user: a link that holds line changes back sends them, so
    // the board shows what the screen does.
    if (Link* l = link()) l->waiting();
    // While the key is awaited the board beside the screen goes on, as it does on the bench: its
    // clock follows the wall clock, and its picture is drawn whenever a frame is due.
    if (view_ && overlay_) {
        for (unsigned polls = 1; !keys_->key_waiting(); polls += polls < UINT_MAX ? 1 : 0) {
            if (Link* l = link()) l->waiting();
            view_->poll(screen_, overlay_.get());
            keys_->idle(polls);
        }
    }
    return keys_->read_key();
}

Console& console() {
    std::unique_ptr<Console>& installed_console = installed();
    if (!installed_console) installed_console = std::make_unique<Console>();
    return *installed_console;
}

void install_console(std::unique_ptr<Console> console) { installed() = std::move(console); }

std::unique_ptr<Console> remove_console() { return std::move(installed()); }

uint64_t terminal_bytes_written() {
    ScreenView* view = console().view();
    return view != nullptr ? view->bytes_written() : 0;
}

void present() { console().present(); }

void show_meter_state(const MeterState& state) { console().show_meter_state(state); }

// --- text screen (console library) ---

void clrscr() { text().clear(); }

void gotoxy(int x, int y) {
    if (on_screen(x, y)) text().move_cursor(y - 1, x - 1);
}

int wherex() { return text().cursor_column() + 1; }
int wherey() { return text().cursor_row() + 1; }

void clreol() { text().clear_to_end_of_row(); }

void textcolor(int color) {
    TextScreen& s = text();
    s.set_text_attribute(static_cast<uint8_t>((s.text_attribute() & 0x70) | (color & 0x8F)));
}

void textattr(int attribute) { text().set_text_attribute(static_cast<uint8_t>(attribute)); }

int cprintf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const FormattedText out(fmt, args);
    va_end(args);
    TextScreen& s = text();
    for (const char c : out.text()) s.put_console(static_cast<uint8_t>(c));
    return static_cast<int>(out.text().size());
}

void puttext(int left, int top, int right, int bottom, const void* source) {
    if (!rectangle_on_screen(left, top, right, bottom)) return;
    TextScreen& s = text();
    const auto* bytes = static_cast<const uint8_t*>(source);
    for (int row = top - 1; row < bottom; ++row) {
        for (int column = left - 1; column < right; ++column, bytes += 2) s.at(row, column) = Cell{bytes[0], bytes[1]};
    }
}

int gettext(int left, int top, int right, int bottom, void* destination) {
    if (!rectangle_on_screen(left, top, right, bottom)) return 0;
    const TextScreen& s = text();
    auto* bytes = static_cast<uint8_t*>(destination);
    for (int row = top - 1; row < bottom; ++row) {
        for (int column = left - 1; column < right; ++column, bytes += 2) {
            bytes[0] = s.at(row, column).ch;
            bytes[1] = s.at(row, column).attr;
        }
    }
    return 1;
}

void setcursortype(int type) {
    switch (type) {
    case 0:
        text().set_cursor_shape(CursorShape::hidden);
        break;
    case 1:
        text().set_cursor_shape(CursorShape::solid);
        break;
    case 2:
        text().set_cursor_shape(CursorShape::underline);
        break;
    default:
        break;
    }
}

void gettextinfo(text_info* info) {
    const TextScreen& s = text();
    info->winleft = 1;
    info->wintop = 1;
    info->winright = screen_columns;
    info->winbottom = screen_rows;
    info->attribute = s.text_attribute();
    info->normattr = TextScreen::start_attribute;
    info->currmode = 3;  // C80: 80 x 25 in colour
    info->screenheight = screen_rows;
    info->screenwidth = screen_columns;
    info->curx = static_cast<uint8_t>(wherex());
    info->cury = static_cast<uint8_t>(wherey());
}

// --- the video BIOS ---

int int86(int interrupt, REGS* in, REGS* out) {
    REGS regs = *in;
    if (interrupt == 0x10 && (regs.h.ah == 0x06 || regs.h.ah == 0x07)) {
        // Scroll the window CH,CL .. DH,DL up (06h) or down (07h) by AL rows, new rows in BH.
        const int lines = regs.h.ah == 0x06 ? regs.h.al : -regs.h.al;
        text().scroll(regs.h.ch, regs.h.cl, regs.h.dh, regs.h.dl, lines, regs.h.bh);
    }
    *out = regs;
    return regs.x.ax;
}

// --- standard output on the console ---

int printf(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    const FormattedText out(fmt, args);
    va_end(args);
    TextScreen& s = text();
    for (const char c : out.text()) s.put_output(static_cast<uint8_t>(c));
    return static_cast<int>(out.text().size());
}

// --- keyboard and standard input ---

bool kbhit() { return console().key_hit(); }
uint16_t getkey() { return console().read_key(); }

int read_float(float* value) {
    Console& c = console();
    return c.input().read_float(c, value);
}

void discard_input() { console().input().discard(); }

}  // namespace pc
