// Whether anyone can resume this program after Ctrl+Z stops it. A shell with job control runs the
// program in a process group of its own and brings it back with fg; a program that is its
// terminal's first command (run directly by tmux, xterm -e or ssh -t) has no such shell, and the
// system does not even stop it: the stop would only give its terminal away for good.
#pragma once

namespace pc {

// True when the process group is not orphaned: a parent of the group (followed up through the
// ancestors in the same group) sits in another group of the same session, as a job-control shell
// does.
bool stop_can_be_resumed();

}  // namespace pc
