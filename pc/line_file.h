// A file of the program's own output, written in whole lines through a buffer, that always ends
// cleanly: the trace (MTR_TRACE) and the readings log (MTR_LOG).
//
// It stops before it would grow beyond its size limit, with a note as its last line. A write that
// fails (a full disk, the file-size limit, an I/O error) stops it where its last whole write ended,
// so no line is ever cut off, with a note saying why where that can still be written. On a full
// disk it first gives back its last part, at least room_given_back, so that the calibration can
// still be saved. While such a file is open, passing the file-size limit fails the write instead of
// ending the program (SIGXFSZ is ignored).
//
// A file written fast (the trace, some 10 MB a second) can go straight to the disk, past the page
// cache (O_DIRECT), where the file system allows it: the kernel then copies and keeps nothing, which
// is most of what writing costs. It then writes whole blocks from a block-aligned buffer; the rest
// waits there, and a flush writes it the ordinary way as well, to be written again with its block.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pc/files.h"

namespace pc {

constexpr uint64_t default_size_limit = uint64_t{256} << 20;
constexpr uint64_t smallest_size_limit = 4096;

// A size limit as the settings give it (MTR_TRACE_LIMIT, MTR_LOG_LIMIT): bytes, or a number with K,
// M or G (powers of 1024); nullopt when it is not a size of at least smallest_size_limit.
std::optional<uint64_t> parse_size_limit(std::string_view text);
// The line that refuses such a setting.
std::string size_limit_refusal(std::string_view setting, std::string_view value);

class LineFile {
public:
    static constexpr uint64_t room_given_back = uint64_t{1} << 20;
    // The last line of a file that stops early, in the file's own syntax: `why` says why, `mark` is
    // the writer's mark (set_mark) as it was at the end of the last line kept.
    using Note = std::function<std::string(std::string_view why, uint64_t mark)>;
    enum class Writes : uint8_t { buffered, straight_to_disk };
    // The most a put, or the lines between space() and commit(), may hold.
    static constexpr size_t line_room = 4096;

    // Takes `file` (opened by open_output_file, not cut yet), which it closes; nothing is written
    // before start(). A file it created and never started is removed again.
    LineFile(const OutputFile& file, std::string path, uint64_t limit, Note note, Writes writes = Writes::buffered);
    LineFile(const LineFile&) = delete;
    LineFile& operator=(const LineFile&) = delete;
    ~LineFile() { close(); }

    // Cuts the file to nothing; it is written from its start from now on. A file that cannot be
    // cut stops at once, with nothing written.
    void start();
    bool writing() const { return state_ == State::writing; }
    // Stopped early: at the size limit, or by a write that failed.
    bool stopped() const { return state_ == State::limit_reached || state_ == State::write_failed; }

    // Whole lines; a file that is not writing takes nothing.
    void put(std::string_view lines);
    // The same, written in place: lines of at most line_room bytes from space() on, up to `end`.
    char* space() { return buffer_.get() + used_; }
    // A writer of many short lines commits them in batches: a line of up to `bytes` (at most
    // line_room) may begin anywhere before room_end(bytes), which stays put until the next commit.
    // Past it the buffer is to be written out, or the file's limit is near (room_for says which).
    const char* room_end(size_t bytes) const {
        const char* const at = buffer_.get() + used_;
        if (state_ != State::writing) return at;
        const uint64_t taken = accepted_ + bytes + note_room;
        const uint64_t below_limit = taken <= limit_ ? limit_ - taken + 1 : 0;
        const uint64_t below_flush = used_ < flush_at_ ? flush_at_ - used_ : 0;
        return at + std::min(below_limit, below_flush);
    }
    void commit(const char* end) {
        if (state_ != State::writing) return;
        const auto size = static_cast<size_t>(end - space());
        if (used_ == 0) buffered_since_ = std::chrono::steady_clock::now();
        used_ += size;
        accepted_ += size;
        if (used_ >= flush_at_) write_out();
    }
    // Whether `bytes` more fit below the limit, with room left for the note.
    bool room_for(uint64_t bytes) const { return accepted_ + bytes + note_room <= limit_; }
    // Ends the file here, before its limit: the note, and nothing more.
    void stop_at_limit(std::string_view why);
    void set_mark(uint64_t mark) { mark_ = mark; }

    // Writes out what is buffered: the file holds every line put so far.
    void flush();
    // The same, once the oldest line buffered has waited `age` of wall time.
    void flush_if_older(std::chrono::steady_clock::duration age);
    // Writes out what is buffered and closes the file; a write error that shows only now (a network
    // file system) counts as one that failed. Later calls do nothing.
    void close();

    // What to tell the user once the file is closed, one line naming the file as `name` ("trace"),
    // with the setting of its limit; empty when the file is whole.
    std::string stopped_early(std::string_view name, std::string_view limit_setting) const;
    uint64_t limit() const { return limit_; }

private:
    enum class State : uint8_t { not_started, writing, limit_reached, write_failed };
    static constexpr uint64_t note_room = 160;
    static constexpr size_t buffered_flush_at = 64 * 1024;
    static constexpr size_t block = 4096;  // the alignment of the buffer and of every such write
    // Straight to the disk a write costs the kernel about the same at any size: large ones, from
    // a buffer that is one huge page where the system gives one, so that each write pins one page
    // for the disk instead of hundreds.
    static constexpr size_t huge_page = 2 * 1024 * 1024;
    static constexpr size_t direct_flush_at = huge_page - line_room;
    struct AlignedDelete {
        std::align_val_t alignment;
        void operator()(char* buffer) const { ::operator delete[](buffer, alignment); }
    };
    static std::unique_ptr<char[], AlignedDelete> buffer_for(Writes writes);

    // Writes out the buffer: all of it, or, straight to the disk, its whole blocks.
    void write_out();
    void go_buffered();
    void fail(int error);

    int fd_;
    bool created_;
    std::string path_;
    uint64_t limit_;
    Note note_;
    State state_ = State::not_started;
    int error_ = 0;

    bool direct_ = false;
    Writes writes_;
    size_t flush_at_ = buffered_flush_at;
    std::unique_ptr<char[], AlignedDelete> buffer_;
    size_t used_ = 0;
    std::chrono::steady_clock::time_point buffered_since_;
    uint64_t accepted_ = 0;  // bytes put into the file so far, buffered ones included
    uint64_t written_ = 0;   // bytes the file really holds
    uint64_t mark_ = 0;
    bool gave_back_ = false;
    // Line ends in what has been written, each with the mark by then (straight to the disk: by the
    // time it was written, which is no earlier): the newest at least room_given_back, and room for
    // the note, before the end first.
    std::deque<std::pair<uint64_t, uint64_t>> line_ends_;
};

}  // namespace pc
