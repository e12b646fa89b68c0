// A recorder in front of any link: every data-register write and status read goes on to the link
// behind it and into a VCD file (IEEE 1364) that GTKWave and PulseView open and sigrok-cli decodes.
//
// One 1-bit signal per line, in the program's logic levels: the shadow bits of the data byte (the
// pins carry their complement, so pin low = 1) and the data bit taken from status bit 5 (pin 12 low =
// a one bit). So a 1 is a one bit on sclk, mosi and miso, a selected chip on ic_cs and lcd_cs, and a
// dark LED on act_led_n and react_led_n. Two more signals are not lines but frames for decoders:
// ic_cmd is 1 while the metering IC takes its 9-bit read command, ic_reg while it shifts register
// words out. A status read is drawn at the line change just before it, the clock's falling edge, since
// that is the edge after which the program sampled the bit. Time is in nanoseconds on the link's own
// clock (the simulated board's, or the wall clock for a real port) from the start of recording; no
// two accesses share a timestamp. The control register carries none of the board's lines and is not
// drawn. Writes are buffered; a signal that ends the program closes the trace in order like every
// other way out (pc/program.h), and only a crash loses what is still in the buffer.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pc/line_file.h"
#include "pc/port/forwarding_link.h"
#include "pc/port/link_result.h"
#include "pc/port/link.h"
#include "pc/port/sim_link.h"
#include "sim/board.h"

namespace pc {

// The decimal text of the trace's growing times. Times mostly step by a few microseconds (the
// simulated board's bus cycles), which only adds to the digit of the microseconds, with its carry;
// any other step, and one into a new digit, writes all the digits anew. The digits are copied out
// as they were, then the few that change are written to both places: read back at once, they
// would wait on those writes.
class TimeText {
public:
    // Puts the digits of `t` at `out`, which has room for 24 characters; returns their end.
    char* put(char* out, uint64_t t) {
        if (char* const end = put_quickly(out, t)) [[likely]] return end;
        return put_anew(out, t);
    }
    // The same for a time 1 to 9 microseconds after the last one, with as many digits; nullptr,
    // with nothing written, for any other.
    char* put_quickly(char* out, uint64_t t) {
        const uint64_t step = t - value_;
        // One and two microseconds (a clock edge after one or two other accesses) are most steps.
        uint64_t micros = step == 1000 ? 1 : 2;
        if (step != 1000 && step != 2000) {
            micros = step / 1000;
            if (micros * 1000 != step || micros - 1 >= 9) return nullptr;
        }
        if (t >= wider_at_) return nullptr;
        std::memcpy(out, text_, sizeof text_);
        // As wide as the last time, and at least 1000: the carry stops at the top digit.
        size_t digit = length_ - 4;
        unsigned sum = static_cast<unsigned>(text_[digit] - '0') + static_cast<unsigned>(micros);
        while (sum >= 10) {
            text_[digit] = out[digit] = static_cast<char>('0' + sum - 10);
            --digit;
            sum = static_cast<unsigned>(text_[digit] - '0') + 1;
        }
        text_[digit] = out[digit] = static_cast<char>('0' + sum);
        value_ = t;
        return out + length_;
    }

private:
    char* put_anew(char* out, uint64_t t);

    uint64_t value_ = 0;
    uint64_t wider_at_ = 10;  // the first time with more digits than value_
    char text_[24] = {'0'};
    size_t length_ = 1;
};

class TraceLink final : public ForwardingLink, private sim::Observer {
public:
    TraceLink(const TraceLink&) = delete;
    TraceLink& operator=(const TraceLink&) = delete;
    // Writes out what is buffered and closes the file; says on standard error when the recording
    // stopped early (size limit, or a write that failed, such as a full disk).
    ~TraceLink() override;

    void write_data(uint8_t value) override;
    uint8_t read_status() override;
    // The control register carries none of the board's lines; it and data read-backs pass undrawn.
    uint8_t read_data() override { return undrawn(inner()->read_data()); }
    void write_control(uint8_t value) override {
        inner()->write_control(value);
        stamp();
    }
    uint8_t read_control() override { return undrawn(inner()->read_control()); }
    // Passes the delay on, and writes out what is buffered first: the program is about to wait.
    void delay(unsigned ms) override;
    // The file is cut and the recording begins, with the header.
    void started() override;

    bool recording() const { return file_.writing(); }

private:
    friend LinkResult open_trace_link(std::unique_ptr<Link> inner, const std::string& path, uint64_t limit,
                                      SimLink* board);
    TraceLink(std::unique_ptr<Link> inner, SimLink* board, const OutputFile& file, std::string path, uint64_t limit);

    void on_board_event(const sim::Event& event) override;
    // Every access not taken by the short way: the link behind, then the frames and the lines.
    void write_data_slowly(uint8_t value);
    uint8_t read_status_slowly();
    uint64_t stamp() { return stamp_at(sim_ ? sim_->now_ns() : inner()->now_ns()); }
    uint64_t stamp_at(uint64_t now) {
        uint64_t t = now > origin_ns_ ? now - origin_ns_ : 0;
        if (t <= last_stamp_) t = last_stamp_ + 1;
        last_stamp_ = t;
        return t;
    }
    // A status read's data bit is drawn when it changed, at `drawn_at`: the access before the read.
    uint8_t took_status(uint8_t value, uint64_t drawn_at) {
        const int8_t bit = sim::active(sim::Line::data_in, value) ? 1 : 0;
        if (bit != miso_) [[unlikely]] return draw_miso(bit, drawn_at, value);
        return value;
    }
    // An access the trace does not draw still takes a time stamp of its own, as every access does.
    uint8_t undrawn(uint8_t value) {
        stamp();
        return value;
    }
    // Room in the file's buffer for one more event at at_; false once the file has stopped.
    bool room_for_event() { return at_ < end_ || make_room(); }
    bool make_room();
    bool stop_at_limit();
    void close_time();
    // The lines that move a frame, or all of them in front of a link other than the simulated board.
    void draw(uint8_t value, uint64_t t, bool taken);
    uint8_t draw_miso(int8_t bit, uint64_t t, uint8_t status);
    // An event's lines, written in place in the file's buffer: its time, a change of each line.
    char* time_line(char* at, uint64_t t) { return end_time_line(at, time_text_.put(at + 1, t), t); }
    // The same when the time is one TimeText writes quickly, else nullptr with nothing written.
    char* time_line_quickly(char* at, uint64_t t) {
        char* const digits_end = time_text_.put_quickly(at + 1, t);
        return digits_end != nullptr ? end_time_line(at, digits_end, t) : nullptr;
    }
    char* end_time_line(char* at, char* digits_end, uint64_t t) {
        *at = '#';
        *digits_end = '\n';
        last_written_ = t;
        return digits_end + 1;
    }
    static char* change_line(char* at, char value, char id) {
        at[0] = value;
        at[1] = id;
        at[2] = '\n';
        return at + 3;
    }
    // A change line for each line of `changed`, at its level in the data register's `value`.
    static char* change_lines(char* at, uint8_t value, uint8_t changed);
    // The same for the data register's bit `bit` alone.
    static char* change_line_of_bit(char* at, uint8_t value, int bit);
    // The events written in place since the last commit go into the file, a buffer's worth at a
    // time rather than one by one.
    void commit_events() {
        file_.set_mark(last_written_);
        file_.commit(at_);
        follow_file();
    }
    void follow_file() {
        at_ = file_.space();
        end_ = file_.room_end(largest_event);
        follow_quick();
    }
    void follow_quick() { quick_end_ = quick_ ? end_ : nullptr; }
    void put_header();

    static constexpr uint64_t largest_event = 128;  // one timestamp and every signal changing
    // Accesses pass undrawn; once the recording has stopped, the port goes straight to the link behind.
    void not_recording();

    LineFile file_;
    char* at_ = nullptr;            // where the next event goes in the file's buffer
    const char* end_ = nullptr;     // before which it may begin (LineFile::room_end)
    const char* quick_end_ = nullptr;  // end_ while changes may go the short way, else nullptr
    uint64_t origin_ns_;
    // Time of the last access, in front of a link other than the simulated board, whose clock
    // moves by a bus cycle at every access and so gives each its own time already.
    uint64_t last_stamp_ = 0;
    uint64_t last_written_ = 0;  // last timestamp in the file
    TimeText time_text_;
    bool pins_known_ = false;    // false until the first data-register write
    bool quick_ = false;         // a change that moves no frame may go the short way (write_data)
    uint8_t pins_ = 0;           // the data register as last written
    int8_t miso_ = -1;           // -1 until the first status read
    bool ic_cmd_ = false;
    bool ic_reg_ = false;
    // The simulated board when it is the link behind, reached without a virtual call: the link
    // whose accesses cost so little that the recorder's own work is most of a traced one.
    SimLink* sim_;
    // The chips' view of the same lines, for the frames: the simulated board's own, or one of the
    // recorder's in front of a real port. The metering IC took its command.
    sim::Board own_framing_;
    const sim::Board& framing_;
    bool command_taken_ = false;
};

// Opens the trace file at `path` (a new file or a regular one, never the calibration file) and puts
// the recorder in front of `inner`; the file is cut only when the program has started (started()),
// so a start that fails leaves an old trace as it was. Recording stops, with a note at the end of
// the file, before the file would grow beyond `limit` bytes.
// `board` is the simulated board's link when that is `inner`.
LinkResult open_trace_link(std::unique_ptr<Link> inner, const std::string& path, uint64_t limit,
                           SimLink* board = nullptr);

}  // namespace pc
