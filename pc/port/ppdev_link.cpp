#include "pc/port/ppdev_link.h"

#include <fcntl.h>
#include <linux/parport.h>
#include <linux/ppdev.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <sys/time.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "pc/port/privileges.h"

namespace pc {

namespace {

// An alarm around the claim: the kernel's claim sleeps while someone else holds the port, and a
// signal wakes it with EINTR. No SA_RESTART, so the claim is not simply tried again.
class ClaimAlarm {
public:
    explicit ClaimAlarm(unsigned ms) {
        struct sigaction wake {};
        wake.sa_handler = [](int) {};
        sigemptyset(&wake.sa_mask);
        sigaction(SIGALRM, &wake, &previous_);
        itimerval timer{};
        timer.it_value.tv_sec = static_cast<time_t>(ms / 1000);
        timer.it_value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
        setitimer(ITIMER_REAL, &timer, nullptr);
    }
    ClaimAlarm(const ClaimAlarm&) = delete;
    ClaimAlarm& operator=(const ClaimAlarm&) = delete;
    ~ClaimAlarm() {
        const itimerval off{};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &previous_, nullptr);
    }

private:
    struct sigaction previous_ {};
};

// The descriptor until the link takes it over.
class Descriptor {
public:
    Descriptor(SystemCalls& os, int fd) : os_(os), fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) os_.close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    SystemCalls& os_;
    int fd_;
};

std::string no_port(const std::string& device) {
    return device + ": no such printer port; load the parallel-port drivers with "
                    "sudo modprobe ppdev parport_pc, or name another device with MTR_LINK=ppdev:/dev/parportN";
}

std::string busy(const std::string& device) {
    return device + " is busy: another driver or program holds the port (the printer driver lp takes it "
                    "at boot); free it with sudo rmmod lp, or end the program that uses it";
}

std::string permission_denied(SystemCalls& os, const std::string& device) {
    struct stat info {};
    if (os.stat(device.c_str(), &info) == 0) {
        const bool group_may_use = (info.st_mode & S_IRGRP) && (info.st_mode & S_IWGRP);
        std::string group = os.group_name(info.st_gid);
        if (group.empty()) group = std::to_string(info.st_gid);
        if (group_may_use && info.st_gid != 0) {
            return device + ": permission denied; the port is for group " + group +
                   ": join it with sudo usermod -aG " + group + " $USER, then log in again";
        }
        return device + ": permission denied; only root may use it (group " + group +
               "); run the program with sudo, or open the port to group lp with "
               "sudo chgrp lp " + device + " && sudo chmod g+rw " + device;
    }
    return device + ": permission denied; the port is for its group, usually lp: join it with "
                    "sudo usermod -aG lp $USER, then log in again";
}

std::string failed(const std::string& device, const char* step, int error) {
    return device + ": " + step + " failed: " + std::strerror(error);
}

// A refused claim (ENXIO) means either that no port stands behind the device or that PPEXCL could not
// be granted because another driver or program registered on the port. The parport layer lists
// every port it knows under /proc/sys/dev/parport, by the number that is the device's minor.
bool port_exists(SystemCalls& os, const std::string& device) {
    struct stat info {};
    if (os.stat(device.c_str(), &info) != 0) return true;  // cannot tell; say busy, the likelier
    const std::string entry = "/proc/sys/dev/parport/parport" + std::to_string(minor(info.st_rdev));
    return os.stat(entry.c_str(), &info) == 0;
}

}  // namespace

PpdevLink::~PpdevLink() {
    os_.ioctl(fd_, PPRELEASE, nullptr);
    os_.close(fd_);
    if (failed_accesses_ > 0) {
        std::fprintf(stderr, "4417mtr: %s: %llu port accesses failed (%s); readings taken since are not to be trusted\n",
                     device_.c_str(), static_cast<unsigned long long>(failed_accesses_), std::strerror(first_failure_));
    }
}

void PpdevLink::note_failure() {
    if (failed_accesses_++ == 0) first_failure_ = errno;
}

void PpdevLink::put(unsigned long request, uint8_t value) {
    if (os_.ioctl(fd_, request, &value) != 0) note_failure();
}

void PpdevLink::write_data(uint8_t value) { put(PPWDATA, value); }

void PpdevLink::write_control(uint8_t value) { put(PPWCONTROL, value); }

uint8_t PpdevLink::read_status() {
    uint8_t value = 0xFF;
    if (os_.ioctl(fd_, PPRSTATUS, &value) != 0) note_failure();
    return value;
}

std::string ppdev_device_for(uint16_t portnum) { return portnum == 1 ? "/dev/parport0" : "/dev/parport1"; }

LinkResult open_ppdev_link(const std::string& device, SystemCalls& os, unsigned claim_timeout_ms) {
    Descriptor fd(os, os.open(device.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        switch (error) {
        case ENOENT:
        case ENODEV:
        case ENXIO: return LinkResult::failed(no_port(device));
        case EACCES:
        case EPERM: return LinkResult::failed(permission_denied(os, device));
        case EBUSY: return LinkResult::failed(busy(device));
        default: return LinkResult::failed(failed(device, "open", error));
        }
    }

    if (os.ioctl(fd.get(), PPEXCL, nullptr) != 0) {
        const int error = errno;
        if (error == EBUSY) return LinkResult::failed(busy(device));
        if (error == ENOTTY || error == EINVAL) {
            return LinkResult::failed(device + " is not a parallel-port device; name one such as /dev/parport0");
        }
        return LinkResult::failed(failed(device, "PPEXCL", error));
    }

    int claimed;
    {
        const ClaimAlarm alarm(claim_timeout_ms);
        claimed = os.ioctl(fd.get(), PPCLAIM, nullptr);
    }
    if (claimed != 0) {
        const int error = errno;
        if (error == ENXIO) return LinkResult::failed(port_exists(os, device) ? busy(device) : no_port(device));
        if (error == EBUSY || error == EINTR) return LinkResult::failed(busy(device));
        return LinkResult::failed(failed(device, "PPCLAIM", error));
    }

    // From here the link owns the descriptor and releases the claim on every way out.
    std::unique_ptr<PpdevLink> link(new PpdevLink(os, fd.release(), device));
    if (std::string why = give_up_root(os); !why.empty()) return LinkResult::failed(std::move(why));
    return LinkResult::made(std::move(link));
}

}  // namespace pc
