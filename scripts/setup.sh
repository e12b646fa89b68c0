#!/usr/bin/env bash
# Installs what building and testing 4417mtr needs, from Debian's packages, when it is missing.
# Without root (and without password-less sudo) it names the missing packages instead.
set -euo pipefail

need=(g++ cmake ninja-build pkg-config libncurses-dev libgtest-dev libbenchmark-dev tmux libtomlplusplus-dev)
if [[ "${1:-}" == "--tests" ]]; then
    need+=(sigrok-cli)
fi
# scripts/fuzz.sh: clang and its libFuzzer and sanitizer runtimes.
if [[ "${1:-}" == "--fuzz" ]]; then
    need+=(clang libclang-rt-14-dev)
fi

missing=()
for pkg in "${need[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$pkg")
    fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -eq 0 ]]; then
    as_root=()
elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    as_root=(sudo -n)
else
    echo "4417mtr: these Debian packages are missing: ${missing[*]}" >&2
    echo "4417mtr: install them with: sudo apt-get install ${missing[*]}" >&2
    exit 1
fi

echo "4417mtr: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq >/dev/null || true
if ! "${as_root[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null; then
    # sigrok-cli only widens the trace tests; everything else is required.
    required=()
    for pkg in "${missing[@]}"; do [[ "$pkg" == sigrok-cli ]] || required+=("$pkg"); done
    if [[ ${#required[@]} -gt 0 ]]; then
        "${as_root[@]}" apt-get install -y -qq "${required[@]}" >/dev/null
    fi
fi
