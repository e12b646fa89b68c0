#include "pc/port/trace_link.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <string>

#include "pc/files.h"
#include "pc/port/port.h"

namespace pc {

namespace {

// The data register's lines, each drawn as its logic level (the program's shadow bit).
struct Signal {
    sim::Line line;
    char id;  // its VCD identifier
};
constexpr Signal data_lines[] = {
    {sim::Line::clock, '!'},        {sim::Line::data_out, '%'}, {sim::Line::ic_select, '&'},
    {sim::Line::lcd_select, '\''}, {sim::Line::led_active, '('}, {sim::Line::led_reactive, ')'},
    {sim::Line::trigger, '*'},      {sim::Line::spare, '+'},
};
// The identifier of the line on each bit of the data register.
constexpr std::array<char, 8> id_of_data_bit = [] {
    std::array<char, 8> ids{};
    for (const Signal& line : data_lines) ids[sim::wire(line.line).bit] = line.id;
    return ids;
}();
constexpr char miso_id = ',';
constexpr char ic_cmd_id = '-';
constexpr char ic_reg_id = '.';

char level(bool one) { return one ? '1' : '0'; }

// Readers such as sigrok's take the changes at a time only once a later time follows them, and one
// that takes the nanoseconds down to fewer samples (sigrok's downsample) only once that later time
// falls in a later sample: a trace ends at the whole millisecond after its last change.
constexpr uint64_t closing_step_ns = 1'000'000;
uint64_t closing_time(uint64_t last_ns) { return (last_ns / closing_step_ns + 1) * closing_step_ns; }

}  // namespace

char* TraceLink::change_line_of_bit(char* at, uint8_t value, int bit) {
    return change_line(at, level(((sim::logic_levels(value) >> bit) & 1) != 0), id_of_data_bit[static_cast<size_t>(bit)]);
}

TraceLink::TraceLink(std::unique_ptr<Link> inner, SimLink* board, const OutputFile& file, std::string path,
                     uint64_t limit)
    : ForwardingLink(std::move(inner)),
      file_(file, std::move(path), limit,
            [](std::string_view why, uint64_t last_time) {
                // After a time of its own: readers take the last changes only once a later time follows.
                return "#" + std::to_string(closing_time(last_time)) + "\n$comment recording stopped here: " +
                       std::string(why) + " $end\n";
            },
            LineFile::Writes::straight_to_disk),
      origin_ns_(this->inner()->now_ns()), sim_(board), framing_(board != nullptr ? board->board() : own_framing_) {
    framing_.add_observer(*this);
}

void TraceLink::started() {
    inner()->started();
    file_.start();
    if (!file_.writing()) return;
    origin_ns_ = inner()->now_ns();
    last_stamp_ = 0;
    put_header();
}

void TraceLink::put_header() {
    // In one piece: the file takes whole lines.
    std::string header;
    const auto put = [&header](std::string_view text) { header += text; };
    char date[64] = "";
    const std::time_t now = std::time(nullptr);
    if (const std::tm* local = std::localtime(&now)) std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", local);
    put("$date ");
    put(date);
    put(" $end\n$version 4417mtr printer-port trace $end\n");
    put("$comment\n"
        "  The printer port's lines in the program's logic levels. The data pins carry the complement\n"
        "  of each data-register signal (pin low = 1); miso is status bit 5 inverted (pin 12 low = a one\n"
        "  bit). 1 means: a one bit on sclk, mosi and miso; the chip selected on ic_cs and lcd_cs; the LED\n"
        "  dark on act_led_n and react_led_n. ic_cmd and ic_reg are no lines: they frame the metering\n"
        "  IC's 9-bit read command and its 24-bit register words, for decoders. A status read is drawn\n"
        "  at the clock edge after which the program sampled it. Time: nanoseconds on the link's clock\n"
        "  (the simulated board's, or the wall clock with a real port) from the start of recording.\n"
        "$end\n"
        "$timescale 1ns $end\n"
        "$scope module printer_port $end\n");
    auto declare = [&put](char id, const char* name) {
        put("$var wire 1 ");
        put(std::string_view(&id, 1));
        put(" ");
        put(name);
        put(" $end\n");
    };
    declare(data_lines[0].id, sim::wire(data_lines[0].line).name);
    declare(data_lines[1].id, sim::wire(data_lines[1].line).name);
    declare(miso_id, sim::wire(sim::Line::data_in).name);
    for (size_t i = 2; i < std::size(data_lines); i++) declare(data_lines[i].id, sim::wire(data_lines[i].line).name);
    put("$upscope $end\n$scope module frames $end\n");
    declare(ic_cmd_id, "ic_cmd");
    declare(ic_reg_id, "ic_reg");
    put("$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n");
    for (const Signal& line : data_lines) put(std::string{'x', line.id, '\n'});
    put(std::string{'x', miso_id, '\n'});
    put(std::string{'0', ic_cmd_id, '\n'});
    put(std::string{'0', ic_reg_id, '\n'});
    put("$end\n");
    file_.put(header);
    file_.flush();  // a valid, if empty, trace from the start
    follow_file();
}

TraceLink::~TraceLink() {
    framing_.remove_observer(*this);
    if (file_.writing()) close_time();
    file_.close();
    std::fputs(file_.stopped_early("trace", "MTR_TRACE_LIMIT").c_str(), stderr);
}

void TraceLink::on_board_event(const sim::Event& event) {
    if (event.kind != sim::Event::Kind::read_command) return;
    // The register words' frame opens at the first change after the command's last pulse: until
    // then every change is drawn the long way, which watches for it.
    command_taken_ = true;
    quick_ = false;
    follow_quick();
}

void TraceLink::write_data(uint8_t value) {
    if (sim_ == nullptr || !sim_->write_data_quickly(value)) [[unlikely]] return write_data_slowly(value);
    // Most changes move no frame: frames move when ic_cs does, and at the first change after the
    // metering IC took its command once the command's last clock pulse is over. Those are drawn
    // here while quick_end_ lets them (no frame about to move, room in the buffer); the board's
    // short way tells no event, so command_taken_ is as it was before this access.
    const uint64_t t = sim_->now_ns() - origin_ns_;
    const auto changed = static_cast<uint8_t>(value ^ pins_);
    if ((changed & sim::mask(sim::Line::ic_select)) == 0 && at_ < quick_end_) [[likely]] {
        if (changed == 0) return;
        if (char* const at = time_line_quickly(at_, t)) [[likely]] {
            // Most changes are of one line, the clock.
            const bool one = (changed & (changed - 1)) == 0;
            at_ = one ? change_line_of_bit(at, value, std::countr_zero(changed)) : change_lines(at, value, changed);
            pins_ = value;
            return;
        }
    }
    draw(value, t, command_taken_);
}

void TraceLink::write_data_slowly(uint8_t value) {
    const bool taken = command_taken_;  // before this access, which the chips see now
    if (sim_ != nullptr) {
        sim_->finish_write(value);  // the rest of what the short way began
    } else {
        inner()->write_data(value);
    }
    draw(value, stamp(), taken);
}

void TraceLink::draw(uint8_t value, uint64_t t, bool taken) {
    if (!file_.writing()) return not_recording();
    if (sim_ == nullptr) own_framing_.write_pins_at(value, t);

    const uint8_t old = pins_;
    const uint8_t changed = pins_known_ ? static_cast<uint8_t>(value ^ old) : 0xFF;
    bool cmd = ic_cmd_;
    bool reg = ic_reg_;
    // The first change after the command's last clock pulse is over opens the register words.
    if (cmd && taken && !sim::active(sim::Line::clock, old)) {
        cmd = false;
        reg = true;
    }
    if (sim::active(sim::Line::ic_select, value)) {
        if (!pins_known_ || !sim::active(sim::Line::ic_select, old)) {
            cmd = true;
            reg = false;
            command_taken_ = false;
        }
    } else {
        cmd = reg = false;
    }
    pins_ = value;
    pins_known_ = true;
    quick_ = sim_ != nullptr && !(cmd && command_taken_);

    follow_quick();

    const bool frames = cmd != ic_cmd_ || reg != ic_reg_;
    if ((changed == 0 && !frames) || !room_for_event()) return;
    char* at = change_lines(time_line(at_, t), value, changed);
    if (cmd != ic_cmd_) at = change_line(at, level(cmd), ic_cmd_id);
    if (reg != ic_reg_) at = change_line(at, level(reg), ic_reg_id);
    ic_cmd_ = cmd;
    ic_reg_ = reg;
    at_ = at;
}

uint8_t TraceLink::took_status(uint8_t value, uint64_t drawn_at) {
    const int8_t bit = sim::active(sim::Line::data_in, value) ? 1 : 0;
    // The bit changes with the register's data, past any guess of the processor's: its change line
    // is written whether it changed or not, and kept by moving past it, with no branch on the bit.
    // Mostly the access before was a line change just drawn, and the change line is all it takes.
    const bool changed = bit != miso_;
    char* const at = at_;
    const bool room = at < end_;
    if (changed & !((drawn_at == last_written_) & room)) [[unlikely]] return draw_miso(bit, drawn_at, value);
    if (room) [[likely]] change_line(at, level(bit == 1), miso_id);
    at_ = at + 3 * static_cast<size_t>(changed);
    miso_ = bit;
    return value;
}

uint8_t TraceLink::read_status() {
    if (sim_ == nullptr) [[unlikely]] return read_status_slowly(last_stamp_);
    const uint64_t drawn_at = sim_->now_ns() - origin_ns_;
    uint8_t value = 0;
    if (!sim_->read_status_quickly(value)) [[unlikely]] return read_status_slowly(drawn_at);
    return took_status(value, drawn_at);
}

uint8_t TraceLink::read_status_slowly(uint64_t drawn_at) {
    // In front of the simulated board, the rest of what the short way began.
    const uint8_t value = sim_ != nullptr ? sim_->finish_read() : inner()->read_status();
    stamp();
    return took_status(value, drawn_at);
}

uint8_t TraceLink::draw_miso(int8_t bit, uint64_t t, uint8_t status) {
    if (!room_for_event()) {
        not_recording();
        return status;
    }
    char* at = at_;
    if (t != last_written_) at = time_line(at, t);
    at_ = change_line(at, level(bit == 1), miso_id);
    miso_ = bit;
    return status;
}

char* TraceLink::change_lines(char* at, uint8_t value, uint8_t changed) {
    for (uint8_t left = changed; left != 0; left = static_cast<uint8_t>(left & (left - 1))) {
        at = change_line_of_bit(at, value, std::countr_zero(left));
    }
    return at;
}

void TraceLink::delay(unsigned ms) {
    commit_events();
    file_.flush();
    follow_file();
    inner()->delay(ms);
}

void TraceLink::not_recording() {
    if (file_.stopped()) bypass(*this, *inner());
}

bool TraceLink::make_room() {
    commit_events();
    if (!file_.writing()) return false;
    return file_.room_for(largest_event) || stop_at_limit();
}

bool TraceLink::stop_at_limit() {
    file_.stop_at_limit("the trace reached its size limit of " + std::to_string(file_.limit()) +
                        " bytes (MTR_TRACE_LIMIT)");
    follow_file();
    return false;
}

void TraceLink::close_time() {
    commit_events();
    at_ = time_line(at_, closing_time(stamp()));
    commit_events();
}

char* TimeLine::put_anew(char* out, uint64_t t) {
    char digits[24];
    const auto length = static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, t).ptr - digits);
    // The last three digits stay apart; of the microseconds' digits above them, the last eight go
    // into micros_, and the rest into the prefix.
    const size_t micro_digits = length > 3 ? length - 3 : 0;
    const size_t held = std::min<size_t>(micro_digits, 8);
    uint64_t held_digits = UINT64_MAX;
    for (size_t i = 0; i < held; i++) {
        const auto digit = static_cast<uint64_t>(digits[micro_digits - 1 - i] - '0') + digit_bias;
        held_digits = (held_digits & ~(uint64_t{0xFF} << (8 * i))) | (digit << (8 * i));
    }
    micros_ = held_digits;
    shift_ = held > 0 ? static_cast<unsigned>(8 * (8 - held)) : 0;  // with none held, no step is quick
    char prefix[sizeof prefix_] = {'#'};
    std::memcpy(prefix + 1, digits, micro_digits - held);
    std::memcpy(prefix_, prefix, sizeof prefix_);  // whole, for the next lines' reads of it
    prefix_length_ = 1 + micro_digits - held;
    if (length >= 3) std::memcpy(tail_, digits + length - 3, 3);
    tail_[3] = '\n';
    line_length_ = length + 2;
    value_ = t;

    out[0] = '#';
    std::memcpy(out + 1, digits, length);
    out[length + 1] = '\n';
    return out + line_length_;
}

LinkResult open_trace_link(std::unique_ptr<Link> inner, const std::string& path, uint64_t limit, SimLink* board) {
    const OutputFile file = open_output_file(path, "the trace", {{cal_file_path(), "the calibration file"}});
    if (file.fd < 0) return LinkResult::failed("MTR_TRACE=" + path + ": " + file.error);
    return LinkResult::made(std::unique_ptr<Link>(new TraceLink(std::move(inner), board, file, path, limit)));
}

}  // namespace pc
