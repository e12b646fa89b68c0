#!/usr/bin/env bash
# Sets up, builds (warnings as errors) and runs every test. With MTR_SANITIZE=1 the build and the
# run use AddressSanitizer and UndefinedBehaviorSanitizer, in a folder of their own.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
"$here/scripts/setup.sh" --tests
if [[ "${MTR_SANITIZE:-0}" == 1 ]]; then
    build="$here/build-asan"
    flags=(-DMTR_SANITIZE=ON -DMTR_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug)
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
else
    build="$here/build"
    flags=(-DMTR_BENCH=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo)
fi
cmake -S "$here" -B "$build" -G Ninja -DMTR_WERROR=ON -DMTR_TESTS=ON "${flags[@]}" >/dev/null
echo "4417mtr: building in $build" >&2
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
