// Giving up root once a real port has what it needs, before the program touches a file or the terminal.
#pragma once

#include <string>

#include "pc/port/system_calls.h"

namespace pc {

// Returns the process to the user who started it: the user behind sudo (SUDO_UID and SUDO_GID, trusted
// only when the real user is root), else the real user of a set-user-ID start. Sets the supplementary
// groups to that user's group, real, effective and saved IDs to theirs, empties the capability sets,
// and checks that root cannot be taken back; after sudo, HOME becomes the user's home again. A root
// login has no one to return to and stays as it is.
// Returns "" on success, else the line that says what went wrong.
std::string give_up_root(SystemCalls& os);

}  // namespace pc
