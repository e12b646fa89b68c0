#include "pc/files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace pc {

std::string cal_file_path() {
    if (const char* explicit_path = std::getenv("MTR_CAL"); explicit_path && *explicit_path) {
        return explicit_path;
    }
    std::string config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
        config = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        config = std::string(home) + "/.config";
    } else {
        config = ".";
    }
    return config + "/4417mtr/meter.cal";
}

size_t write_all(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0) {
            errno = ENOSPC;
            break;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd output{fd, POLLOUT, 0};
            ::poll(&output, 1, 100);
        } else if (errno != EINTR) {
            break;
        }
    }
    return done;
}

int read_file(const std::string& path, uint8_t* data, int size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    int total = 0;
    while (total < size) {
        const ssize_t n = ::read(fd, data + total, static_cast<size_t>(size - total));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return -1;
        }
        if (n == 0) break;
        total += static_cast<int>(n);
    }
    ::close(fd);
    return total;
}

bool FileReplacement::fail(const std::string& what) {
    error_ = what + " " + temp_path_ + ": " + std::strerror(errno);
    abandon();
    return false;
}

bool FileReplacement::open(const std::string& path) {
    abandon();
    path_ = path;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            error_ = "cannot create the folder " + folder.string() + ": " + ec.message();
            return false;
        }
    }
    temp_path_ = path + ".new-XXXXXX";
    fd_ = ::mkstemp(temp_path_.data());
    if (fd_ < 0) {
        const std::string tried = temp_path_;
        error_ = "cannot create " + tried + ": " + std::strerror(errno);
        temp_path_.clear();
        return false;
    }
    ::fchmod(fd_, 0644);
    return true;
}

bool FileReplacement::commit(const uint8_t* data, size_t size) {
    if (write_all(fd_, data, size) < size) return fail("cannot write");
    if (::fsync(fd_) != 0) return fail("cannot flush");
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail("cannot close");
    if (::rename(temp_path_.c_str(), path_.c_str()) != 0) {
        error_ = "cannot replace " + path_ + ": " + std::strerror(errno);
        abandon();
        return false;
    }
    temp_path_.clear();
    // The rename itself is made durable by flushing the folder that holds the file.
    const std::string folder = std::filesystem::path(path_).parent_path().string();
    const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

void FileReplacement::abandon() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temp_path_.empty()) {
        ::unlink(temp_path_.c_str());
        temp_path_.clear();
    }
}

}  // namespace pc
