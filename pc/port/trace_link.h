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

#include <bit>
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

// The trace's time lines, "#<time>\n", for times that mostly grow by a few microseconds (the
// simulated board's bus cycles). The last eight digits of the microseconds are held in one word, a
// digit a byte, each biased so that a 9 is 0xFF: a step is then one addition whose carries run
// through the 9s by themselves, and the line is written from registers. Nothing written is read
// back: a read of bytes just written one by one waits until they reach the cache.
class TimeLine {
public:
    // Puts the line of `t` at `out`, which has room for 24 characters; returns its end. It may
    // write past the end, up to out + 24: bytes for the lines that follow to overwrite.
    char* put(char* out, uint64_t t) {
        if (char* const end = put_quickly(out, t)) [[likely]] return end;
        return put_anew(out, t);
    }
    // The same for a time 1 to 9 microseconds after the last one that leaves the digits above
    // those eight as they were; nullptr, with nothing written, for any other.
    char* put_quickly(char* out, uint64_t t) {
        if (t < value_) return nullptr;
        const uint64_t step = t - value_;
        // One and two microseconds (a clock edge after one or two other accesses) are most steps.
        uint64_t micros = step == 1000 ? 1 : 2;
        if (step != 1000 && step != 2000) [[unlikely]] {
            micros = step / 1000;
            if (micros * 1000 != step || micros - 1 >= 9) return nullptr;
        }
        const uint64_t sum = micros_ + micros;
        // The carry ran past the eight: into the digits above, or into a digit the time lacks
        // (the bytes above its own digits are 0xFF, so the carry runs through them and out).
        if (sum < micros_) return nullptr;
        // The digits that wrapped (a 9 that carried, or one that stepped past 9) now hold their
        // value unbiased, bit 7 clear: bias them again.
        const uint64_t wrapped = (~sum & 0x8080808080808080u) >> 7;
        micros_ = sum + wrapped * digit_bias;
        value_ = t;
        write(out);
        return out + line_length_;
    }

private:
    static constexpr uint64_t digit_bias = 0xF6;  // 9 + 0xF6 = 0xFF
    char* put_anew(char* out, uint64_t t);
    // The line from the parts: the prefix, the eight digits (the most significant first in
    // memory), the last three digits with the line's end.
    void write(char* out) const {
        std::memcpy(out, prefix_, sizeof prefix_);
        const uint64_t ascii = micros_ - digit_bias * 0x0101010101010101u + '0' * 0x0101010101010101u;
        const uint64_t in_order = __builtin_bswap64(ascii) >> shift_;
        std::memcpy(out + prefix_length_, &in_order, sizeof in_order);
        std::memcpy(out + line_length_ - sizeof tail_, &tail_, sizeof tail_);
    }

    uint64_t value_ = 0;
    // The biased digits, the microseconds' last in the low byte; a byte for a digit the time lacks
    // is 0xFF. Set by put_anew.
    uint64_t micros_ = UINT64_MAX;
    unsigned shift_ = 0;          // 8 x the bytes of micros_ for digits the time lacks
    size_t prefix_length_ = 1;    // '#' and the digits above the eight
    size_t line_length_ = 0;
    char prefix_[16] = {'#'};
    char tail_[4] = {};           // the last three digits and '\n'
};
static_assert(std::endian::native == std::endian::little, "TimeLine keeps its digits in little-endian words");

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
    // Every access the short way did not finish: the rest of it at the link behind, then the frames
    // and the lines. `drawn_at` is the time of the access before.
    void write_data_slowly(uint8_t value);
    uint8_t read_status_slowly(uint64_t drawn_at);
    uint64_t stamp() {
        const uint64_t now = sim_ ? sim_->now_ns() : inner()->now_ns();
        uint64_t t = now > origin_ns_ ? now - origin_ns_ : 0;
        if (t <= last_stamp_) t = last_stamp_ + 1;
        last_stamp_ = t;
        return t;
    }
    // A status read's data bit is drawn when it changed, at `drawn_at`: the access before the read.
    uint8_t took_status(uint8_t value, uint64_t drawn_at);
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
    char* time_line(char* at, uint64_t t) {
        last_written_ = t;
        return time_line_.put(at, t);
    }
    // The same when the time is one TimeLine writes quickly, else nullptr with nothing written.
    char* time_line_quickly(char* at, uint64_t t) {
        char* const end = time_line_.put_quickly(at, t);
        if (end != nullptr) last_written_ = t;
        return end;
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
    TimeLine time_line_;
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
