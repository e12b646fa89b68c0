#!/usr/bin/env bash
# Builds the soak under UndefinedBehaviorSanitizer (float-cast-overflow included; any finding ends
# it) and runs the measurement loop for PASSES passes (default 100000000, about 15 hours of board
# time) against the simulated board in virtual time.
#   scripts/soak.sh [PASSES]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh" --tests
build="$here/build-ubsan"
cmake -S "$here" -B "$build" -G Ninja -DMTR_TESTS=ON -DMTR_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS="-fsanitize=undefined,float-cast-overflow -fno-sanitize-recover=all" >/dev/null
cmake --build "$build" --target mtr_soak >/dev/null
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
exec "$build/mtr_soak" "${1:-100000000}"
