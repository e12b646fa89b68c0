#!/usr/bin/env bash
# Sets up, builds and starts 4417mtr; arguments go to the program (default: port 1).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh"
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$here/build" --target 4417mtr >/dev/null
if [[ $# -eq 0 ]]; then set -- 1; fi
exec "$here/build/4417mtr" "$@"
