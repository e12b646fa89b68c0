#include "pc/console/terminal.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

#include "pc/console/job_control.h"
#include "pc/files.h"
#include "pc/program.h"

namespace pc {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Every signal whose default action ends the program. The crash signals come from a fault in the
// program itself (or abort); their handler gives the terminal back at once, on a stack of its own,
// and the signal then ends the program as it would have, core dump and all.
constexpr int crash_signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};
constexpr int quiet_ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2,
                                        SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ, SIGIO, SIGPWR, SIGSTKFLT};

bool is_crash_signal(int signal_number) {
    return std::find(std::begin(crash_signals), std::end(crash_signals), signal_number) != std::end(crash_signals);
}

// The ending signals, the real-time ones (whose default ends the program too) included.
template <typename Each>
void for_each_ending_signal(Each each) {
    for (const int s : crash_signals) each(s);
    for (const int s : quiet_ending_signals) each(s);
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) each(s);
}

// What the signal handlers need of the terminal that is held. They use it with async-signal-safe
// calls only; the program changes it with those signals blocked.
struct Held {
    volatile std::sig_atomic_t resized = 0;
    volatile std::sig_atomic_t resumed = 0;
    volatile std::sig_atomic_t active = 0;
    volatile std::sig_atomic_t defers_fatal = 0;  // the first fatal signal is taken outside its handler
    volatile std::sig_atomic_t pending_fatal = 0;  // that signal, until it is taken
    int input_fd = -1;
    int output_fd = -1;
    termios normal{};
    termios raw{};
    char release[512]{};
    std::size_t release_length = 0;
    bool handles_stop = false;
    bool ignores_stop = false;  // Ctrl+Z does nothing: no job control could resume the program
    struct sigaction previous_fatal[NSIG]{};  // by signal number
    struct sigaction previous_stop {};
    struct sigaction previous_continue {};
    struct sigaction previous_winch {};
};

Held held;

void give_back() {
    write_all(held.output_fd, held.release, held.release_length);
    tcsetattr(held.input_fd, TCSADRAIN, &held.normal);
}

void set_handler(int signal_number, void (*handler)(int), struct sigaction* previous) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // A crash may come from a stack that has no room left.
    action.sa_flags = SA_RESTART | (is_crash_signal(signal_number) ? SA_ONSTACK : 0);
    sigaction(signal_number, &action, previous);
}

// The stack the crash handler runs on, unless one is set up already (a sanitizer's).
void provide_signal_stack() {
    static char stack[64 * 1024];
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
    stack_t ours{};
    ours.ss_sp = stack;
    ours.ss_size = sizeof stack;
    sigaltstack(&ours, nullptr);
}

void on_fatal_signal(int signal_number) {
    if (held.active && held.defers_fatal && !held.pending_fatal && !is_crash_signal(signal_number)) {
        held.pending_fatal = signal_number;
        return;
    }
    if (held.active) {
        held.active = 0;
        give_back();
    }
    // Taken with its default action once this handler returns; a fault that is not a raised
    // signal comes again from the same instruction, and ends the program the same way.
    set_handler(signal_number, SIG_DFL, nullptr);
    raise(signal_number);
}

void on_stop_signal(int) {
    const int saved_errno = errno;
    if (held.active) give_back();
    set_handler(SIGTSTP, SIG_DFL, nullptr);
    raise(SIGTSTP);  // stops the program once this handler returns
    errno = saved_errno;
}

void on_continue_signal(int) {
    const int saved_errno = errno;
    if (held.active) {
        tcsetattr(held.input_fd, TCSADRAIN, &held.raw);
        held.resumed = 1;
        if (held.handles_stop) set_handler(SIGTSTP, on_stop_signal, nullptr);
    }
    errno = saved_errno;
}

void on_resize_signal(int) { held.resized = 1; }

bool ignored(int signal_number) {
    struct sigaction current {};
    sigaction(signal_number, nullptr, &current);
    return current.sa_handler == SIG_IGN;
}

// Blocks the signals whose handlers read `held` for as long as it lives.
class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t set;
        sigemptyset(&set);
        for_each_ending_signal([&set](int s) {
            if (!is_crash_signal(s)) sigaddset(&set, s);
        });
        sigaddset(&set, SIGTSTP);
        sigaddset(&set, SIGCONT);
        sigaddset(&set, SIGWINCH);
        sigprocmask(SIG_BLOCK, &set, &previous_);
    }
    ~SignalsBlocked() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

milliseconds escape_delay_from_environment() {
    const char* setting = std::getenv("ESCDELAY");
    if (setting != nullptr) {
        char* end = nullptr;
        const long ms = std::strtol(setting, &end, 10);
        if (end != setting && *end == '\0' && ms >= 0 && ms <= 10'000) return milliseconds(ms);
    }
    return milliseconds(25);
}

}  // namespace

Terminal::Terminal(Options options)
    : options_(std::move(options)), caps_(load_terminfo(options_.type, options_.output_fd)),
      painter_(caps_, options_.utf8, options_.colour), decoder_(options_.escape_delay, options_.utf8) {
    if (held.active) throw TerminalError("the terminal is already taken");
    termios normal{};
    if (tcgetattr(options_.input_fd, &normal) != 0) throw TerminalError("the keyboard's input is not a terminal");
    for (const auto& [sequence, key_word] : caps_.keys) decoder_.add_sequence(sequence, key_word);

    // cbreak without echo: keys come one by one and Ctrl+C still interrupts; Enter comes as CR
    // and Ctrl+S, Ctrl+Q are keys; reads return at once with what is there.
    termios raw = normal;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHONL | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    {
        SignalsBlocked blocked;
        held.input_fd = options_.input_fd;
        held.output_fd = options_.output_fd;
        held.normal = normal;
        held.raw = raw;
        held.resized = 0;
        held.resumed = 0;
        held.release_length = 0;
        held.defers_fatal = options_.on_fatal_signal != nullptr;
        held.pending_fatal = 0;
        tcsetattr(options_.input_fd, TCSADRAIN, &raw);
        provide_signal_stack();
        for_each_ending_signal([](int s) {
            if (ignored(s)) {
                sigaction(s, nullptr, &held.previous_fatal[s]);
            } else {
                set_handler(s, on_fatal_signal, &held.previous_fatal[s]);
            }
        });
        held.handles_stop = !ignored(SIGTSTP) && stop_can_be_resumed();
        held.ignores_stop = !ignored(SIGTSTP) && !held.handles_stop;
        if (held.handles_stop) set_handler(SIGTSTP, on_stop_signal, &held.previous_stop);
        if (held.ignores_stop) set_handler(SIGTSTP, SIG_IGN, &held.previous_stop);
        set_handler(SIGCONT, on_continue_signal, &held.previous_continue);
        set_handler(SIGWINCH, on_resize_signal, &held.previous_winch);
        held.active = 1;
    }
    update_size();
    take_modes();
    store_release_sequence();
}

Terminal::~Terminal() {
    release();
    if (options_.close_fd) ::close(options_.input_fd);
}

void Terminal::present(const TextScreen& screen, const Overlay* overlay) {
    if (released_) return;
    const bool signalled = held.resized || held.resumed;
    const uint64_t overlay_changes = painter_.shows(overlay) ? overlay->changes() : 0;
    // Nothing moved since the last frame (or the screen was written over with what it showed, as
    // the live screen's refresh does): the painter would find no cell to send.
    if (!signalled && painted_ && &screen == last_screen_ && overlay == last_overlay_ &&
        overlay_changes == last_overlay_changes_ &&
        (screen.changes() == last_screen_changes_ || shows_already(screen))) {
        last_screen_changes_ = screen.changes();
        return;
    }
    last_screen_ = &screen;
    last_overlay_ = overlay;
    last_screen_changes_ = screen.changes();
    last_overlay_changes_ = overlay_changes;
    shown_ = screen;
    painted_ = true;
    follow_signals();
    out_.clear();
    painter_.paint(screen, overlay, out_);
    send(out_);
    store_release_sequence();
    last_frame_ = Clock::now();
}

static_assert(sizeof(Cell) == 2, "cells compare as their two bytes");

bool Terminal::shows_already(const TextScreen& screen) const {
    const bool cursor_same = screen.cursor_shape() == shown_.cursor_shape() &&
                             (screen.cursor_shape() == CursorShape::hidden ||
                              (screen.cursor_row() == shown_.cursor_row() && screen.cursor_column() == shown_.cursor_column()));
    return cursor_same && screen.bells() == shown_.bells() &&
           std::memcmp(screen.cells().data(), shown_.cells().data(), sizeof screen.cells()) == 0;
}

void Terminal::poll(const TextScreen& screen, const Overlay* overlay) {
    if (released_) return;
    if (held.resized || held.resumed || Clock::now() - last_frame_ >= frame_interval) present(screen, overlay);
}

void Terminal::release() {
    if (released_) return;
    released_ = true;
    SignalsBlocked blocked;
    held.active = 0;
    send(release_);
    tcsetattr(options_.input_fd, TCSADRAIN, &held.normal);
    for_each_ending_signal([](int s) { sigaction(s, &held.previous_fatal[s], nullptr); });
    if (held.handles_stop || held.ignores_stop) sigaction(SIGTSTP, &held.previous_stop, nullptr);
    sigaction(SIGCONT, &held.previous_continue, nullptr);
    sigaction(SIGWINCH, &held.previous_winch, nullptr);
}

bool Terminal::key_waiting() {
    take_fatal_signal();
    if (keys_.empty()) {
        const auto now = Clock::now();
        if (now >= next_look_) {
            next_look_ = now + key_look_interval;
            read_input();
        }
    }
    return !keys_.empty();
}

uint16_t Terminal::read_key() {
    for (;;) {
        read_input();
        if (!keys_.empty()) {
            const uint16_t k = keys_.front();
            keys_.pop_front();
            return k;
        }
        milliseconds limit(100);  // looks at resizes now and then even if a signal slipped past
        if (const auto deadline = decoder_.deadline()) {
            const auto left = std::chrono::ceil<milliseconds>(*deadline - Clock::now());
            limit = std::clamp(left, milliseconds(0), limit);
        }
        wait_for_input(limit);
        take_fatal_signal();
        repaint_while_waiting();
    }
}

void Terminal::idle(unsigned polls) {
    if (polls < yield_after_polls) return;
    milliseconds limit = yield_time;
    if (const auto deadline = decoder_.deadline()) {
        limit = std::clamp(std::chrono::ceil<milliseconds>(*deadline - Clock::now()), milliseconds(0), limit);
    }
    wait_for_input(limit);
    next_look_ = {};  // the wait ends when a key comes: the next poll takes it
}

void Terminal::take_fatal_signal() {
    if (!held.pending_fatal || released_) return;
    const int signal_number = held.pending_fatal;
    held.pending_fatal = 0;
    options_.on_fatal_signal(signal_number);
}

void Terminal::take_modes() { send(caps_.smkx + caps_.enacs); }

void Terminal::follow_signals() {
    if (held.resumed) {
        held.resumed = 0;
        take_modes();
        painter_.invalidate();
        update_size();
    }
    if (held.resized) {
        held.resized = 0;
        update_size();
    }
}

void Terminal::update_size() {
    winsize size{};
    if (ioctl(options_.output_fd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
        painter_.resize(size.ws_row, size.ws_col);
    }
}

void Terminal::read_input() {
    char buffer[256];
    for (;;) {
        pollfd input{options_.input_fd, POLLIN, 0};
        const int ready = ::poll(&input, 1, 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        if ((input.revents & POLLIN) != 0) {
            const ssize_t n = ::read(options_.input_fd, buffer, sizeof buffer);
            if (n > 0) {
                decoder_.feed(std::string_view(buffer, static_cast<std::size_t>(n)), Clock::now());
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        }
        exit_with_message("4417mtr: the terminal has gone away\n", 1);
    }
    const auto now = Clock::now();
    while (const auto k = decoder_.next(now)) keys_.push_back(*k);
}

void Terminal::wait_for_input(milliseconds limit) {
    pollfd input{options_.input_fd, POLLIN, 0};
    ::poll(&input, 1, static_cast<int>(limit.count()));
}

void Terminal::repaint_while_waiting() {
    if ((held.resized || held.resumed) && last_screen_ != nullptr) present(*last_screen_, last_overlay_);
}

void Terminal::send(const std::string& bytes) {
    // A write that fails means the terminal is gone; the hang-up ends the program.
    bytes_written_ += write_all(options_.output_fd, bytes.data(), bytes.size());
}

void Terminal::store_release_sequence() {
    std::string sequence = painter_.release_sequence() + caps_.rmkx;
    if (sequence == release_) return;
    release_ = std::move(sequence);
    SignalsBlocked blocked;
    held.release_length = std::min(release_.size(), sizeof held.release);
    std::memcpy(held.release, release_.data(), held.release_length);
}

OpenedTerminal open_terminal(void (*on_fatal_signal)(int)) {
    std::setlocale(LC_CTYPE, "");
    Terminal::Options options;
    options.utf8 = std::string_view(nl_langinfo(CODESET)) == "UTF-8";
    options.escape_delay = escape_delay_from_environment();
    // NO_COLOR set to anything but the empty string turns colour off (no-color.org).
    const char* no_colour = std::getenv("NO_COLOR");
    options.colour = no_colour == nullptr || *no_colour == '\0';
    options.on_fatal_signal = on_fatal_signal;
    if (!isatty(STDIN_FILENO) || !isatty(STDOUT_FILENO)) {
        const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return {nullptr, "the screen needs a terminal; run it in one, not with its input or output redirected"};
        options.input_fd = fd;
        options.output_fd = fd;
        options.close_fd = true;
    }
    try {
        return {std::make_shared<Terminal>(options), {}};
    } catch (const TerminalError& error) {
        if (options.close_fd) ::close(options.input_fd);
        return {nullptr, error.what()};
    }
}

}  // namespace pc
