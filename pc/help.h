// What `4417mtr --help` and `4417mtr --version` print: the one place the program's own description
// of its command line, keys, settings, files and exit statuses is kept (the manual page follows it).
#pragma once

namespace pc {

// The help text, ending in a line feed.
const char* help_text();
// "4417mtr x.y.z" and a line feed.
const char* version_text();

}  // namespace pc
