#include "pc/port/privileges.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

namespace pc {

namespace {

std::optional<uint32_t> parse_id(const char* text) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    const std::string_view digits(text);
    uint32_t id = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (error != std::errc() || end != digits.data() + digits.size() || id == static_cast<uint32_t>(-1)) {
        return std::nullopt;
    }
    return id;
}

std::string failure(const char* call) {
    return std::string("could not give up root privileges (") + call + ": " + std::strerror(errno) +
           "); not going on with them";
}

}  // namespace

std::string give_up_root(SystemCalls& os) {
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    if (os.getresuid(&ruid, &euid, &suid) != 0) return failure("getresuid");
    if (os.getresgid(&rgid, &egid, &sgid) != 0) return failure("getresgid");

    uid_t uid = ruid;
    gid_t gid = rgid;
    if (ruid == 0) {
        // Under sudo the real user is root; sudo names the user behind it. Only root's word counts:
        // a set-user-ID start (real user not root) ignores these variables.
        const char* sudo_uid = os.getenv("SUDO_UID");
        if (sudo_uid == nullptr) return "";  // a root login: there is no one else to return to
        const char* sudo_gid = os.getenv("SUDO_GID");
        const auto parsed_uid = parse_id(sudo_uid);
        const auto parsed_gid = parse_id(sudo_gid);
        if (!parsed_uid || !parsed_gid) {
            return std::string("SUDO_UID=") + sudo_uid + " and SUDO_GID=" + (sudo_gid ? sudo_gid : "") +
                   " do not name the user to return to; start the program with sudo as usual, or unset them";
        }
        uid = *parsed_uid;
        gid = *parsed_gid;
        if (uid == 0) return "";  // sudo from root itself
    }

    const bool ids_are_users = euid == uid && suid == uid && egid == gid && sgid == gid;
    if (!ids_are_users) {
        if (euid == 0 && os.setgroups(1, &gid) != 0) return failure("setgroups");
        if (os.setresgid(gid, gid, gid) != 0) return failure("setresgid");
        if (os.setresuid(uid, uid, uid) != 0) return failure("setresuid");
    }
    // A file capability (setcap cap_sys_rawio) leaves the IDs alone; the right is dropped here.
    if (os.clear_capabilities() != 0) return failure("capset");

    uid_t r = 0, e = 0, s = 0;
    gid_t rg = 0, eg = 0, sg = 0;
    if (os.getresuid(&r, &e, &s) != 0) return failure("getresuid");
    if (os.getresgid(&rg, &eg, &sg) != 0) return failure("getresgid");
    if (r != uid || e != uid || s != uid || rg != gid || eg != gid || sg != gid) {
        return "could not give up root privileges (the user and group IDs did not change); not going on with them";
    }
    const auto unchanged = static_cast<uid_t>(-1);
    if (os.setresuid(unchanged, 0, unchanged) == 0) {
        return "could not give up root privileges (root could be taken back); not going on with them";
    }
    // sudo set HOME to root's; the user's own files (the calibration) are under the user's.
    if (ruid == 0) {
        if (const std::string home = os.home_directory(uid); !home.empty()) os.setenv("HOME", home.c_str());
    }
    return "";
}

}  // namespace pc
