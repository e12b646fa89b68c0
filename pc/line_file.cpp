#include "pc/line_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>


namespace pc {

namespace {
void ignore_if_default(int signal_number) {
    struct sigaction current {};
    if (sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
        std::signal(signal_number, SIG_IGN);
    }
}
}  // namespace

std::optional<uint64_t> parse_size_limit(std::string_view text) {
    uint64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (text.empty() || error != std::errc()) return std::nullopt;
    const std::string_view suffix(end, static_cast<size_t>(text.data() + text.size() - end));
    unsigned shift = 0;
    if (suffix == "K" || suffix == "k") {
        shift = 10;
    } else if (suffix == "M" || suffix == "m") {
        shift = 20;
    } else if (suffix == "G" || suffix == "g") {
        shift = 30;
    } else if (!suffix.empty()) {
        return std::nullopt;
    }
    if (number > (UINT64_MAX >> shift)) return std::nullopt;
    const uint64_t bytes = number << shift;
    if (bytes < smallest_size_limit) return std::nullopt;
    return bytes;
}

std::string size_limit_refusal(std::string_view setting, std::string_view value) {
    return std::string(setting) + "=" + std::string(value) +
           " is not a size; give bytes, or a number with K, M or G, of at least 4K (for example 512M)";
}

LineFile::LineFile(const OutputFile& file, std::string path, uint64_t limit, Note note, Writes writes)
    : fd_(file.fd), created_(file.created), path_(std::move(path)), limit_(limit), note_(std::move(note)),
      writes_(writes),
      buffer_(buffer_for(writes)) {
    ignore_if_default(SIGXFSZ);
}

std::unique_ptr<char[], LineFile::AlignedDelete> LineFile::buffer_for(Writes writes) {
    if (writes == Writes::buffered) {
        return {new (std::align_val_t{block}) char[buffered_flush_at + line_room], AlignedDelete{std::align_val_t{block}}};
    }
    char* const buffer = new (std::align_val_t{huge_page}) char[huge_page];
    ::madvise(buffer, huge_page, MADV_HUGEPAGE);  // a hint: without it, pages of the usual size
    return {buffer, AlignedDelete{std::align_val_t{huge_page}}};
}

void LineFile::start() {
    if (state_ != State::not_started) return;
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) < 0) {
        state_ = State::write_failed;
        error_ = errno;
        return;
    }
    state_ = State::writing;
    // Opened without waiting (a FIFO must not hold the start up), it is a regular file.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (writes_ == Writes::straight_to_disk && flags != -1 &&
        ::fcntl(fd_, F_SETFL, (flags & ~O_NONBLOCK) | O_DIRECT) == 0) {
        direct_ = true;
        flush_at_ = direct_flush_at;
    }
}

void LineFile::go_buffered() {
    if (!direct_) return;
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags != -1) ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT);
    direct_ = false;
}

void LineFile::put(std::string_view lines) {
    if (state_ != State::writing) return;
    std::memcpy(space(), lines.data(), lines.size());
    commit(space() + lines.size());
}

void LineFile::stop_at_limit(std::string_view why) {
    if (state_ != State::writing) return;
    put(note_(why, mark_));
    go_buffered();  // the last lines, whole blocks or not
    flush();
    if (state_ == State::writing) state_ = State::limit_reached;
}

void LineFile::write_out() {
    if (state_ != State::writing) {
        used_ = 0;
        return;
    }
    const size_t size = direct_ ? used_ / block * block : used_;
    if (size == 0) return;
    const size_t done = write_all(fd_, buffer_.get(), size);
    if (done == 0 && direct_ && errno == EINVAL) {
        // The file system took O_DIRECT but not such a write: the ordinary way from now on.
        go_buffered();
        return write_out();
    }
    if (done < size) return fail(errno);
    written_ += done;
    // The buffer holds whole lines only: all of it ends with one, whole blocks at the last in them.
    const auto* last = static_cast<const char*>(size == used_ ? nullptr : ::memrchr(buffer_.get(), '\n', size));
    if (size == used_ || last != nullptr) {
        const size_t kept = size == used_ ? size : static_cast<size_t>(last + 1 - buffer_.get());
        line_ends_.emplace_back(written_ - size + kept, mark_);
    }
    // The note comes out of the room given back.
    while (line_ends_.size() >= 2 && line_ends_[1].first + room_given_back + note_room <= written_) {
        line_ends_.pop_front();
    }
    used_ -= size;
    std::memmove(buffer_.get(), buffer_.get() + size, used_);
}

void LineFile::flush() {
    write_out();
    if (!direct_ || used_ == 0 || state_ != State::writing) return;
    // The rest of a block, the ordinary way, where its block goes later. A write that fails here
    // fails again then, and is told then.
    go_buffered();
    [[maybe_unused]] const ssize_t put = ::pwrite(fd_, buffer_.get(), used_, static_cast<off_t>(written_));
    const int flags = ::fcntl(fd_, F_GETFL);
    direct_ = flags != -1 && ::fcntl(fd_, F_SETFL, flags | O_DIRECT) == 0;
}

void LineFile::flush_if_older(std::chrono::steady_clock::duration age) {
    if (used_ != 0 && std::chrono::steady_clock::now() - buffered_since_ >= age) flush();
}

void LineFile::fail(int error) {
    state_ = State::write_failed;
    error_ = error;
    used_ = 0;
    go_buffered();
    // Where the last whole write ended, so that no line is cut off; on a full disk, far enough back
    // to leave room for the calibration (a line end at least room_given_back before the end).
    const bool disk_full = error == ENOSPC || error == EDQUOT;
    const std::pair<uint64_t, uint64_t> none{0, 0};
    const auto [end, mark] = line_ends_.empty() ? none : disk_full ? line_ends_.front() : line_ends_.back();
    if (::ftruncate(fd_, static_cast<off_t>(end)) != 0 || ::lseek(fd_, static_cast<off_t>(end), SEEK_SET) < 0) return;
    gave_back_ = disk_full && end < written_;
    written_ = end;
    const std::string note =
        note_(disk_full ? "the disk is full, and the rest was dropped to leave room"
                        : std::string("cannot write: ") + std::strerror(error),
              mark);
    if (::write(fd_, note.data(), note.size()) == static_cast<ssize_t>(note.size())) {
        written_ += note.size();
    } else {
        [[maybe_unused]] const int cut = ::ftruncate(fd_, static_cast<off_t>(end));  // no part of a note either
    }
}

void LineFile::close() {
    if (fd_ < 0) return;
    go_buffered();
    write_out();
    if (::close(fd_) != 0 && state_ != State::write_failed && state_ != State::not_started) {
        state_ = State::write_failed;
        error_ = errno;
    }
    fd_ = -1;
    if (state_ == State::not_started && created_) ::unlink(path_.c_str());
}

std::string LineFile::stopped_early(std::string_view name, std::string_view limit_setting) const {
    std::string line = "4417mtr: " + std::string(name) + " " + path_ + ": recording stopped ";
    if (state_ == State::write_failed) {
        line += "after " + std::to_string(written_) + " bytes: " + std::strerror(error_);
        if (gave_back_) line += "; its last part was dropped to leave room on the disk";
    } else if (state_ == State::limit_reached) {
        line += "at its size limit of " + std::to_string(limit_) + " bytes (" + std::string(limit_setting) + ")";
    } else {
        return {};
    }
    return line + "\n";
}

}  // namespace pc
