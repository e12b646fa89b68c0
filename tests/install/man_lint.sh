#!/usr/bin/env bash
# The manual pages given are clean for mandoc (every message, style included, but for pages they
# refer to that this machine lacks) and for groff.
set -uo pipefail
for tool in mandoc groff; do
    command -v "$tool" >/dev/null || { echo "$tool is missing (apt-get install mandoc groff-base)" >&2; exit 1; }
done
status=0
for page in "$@"; do
    messages=$(mandoc -T lint -W style "$page" 2>&1 | grep -v 'STYLE: referenced manual not found')
    [[ -z "$messages" ]] || { echo "$messages"; status=1; }
    messages=$(groff -ww -z -man "$page" 2>&1)
    [[ -z "$messages" ]] || { echo "$page (groff): $messages"; status=1; }
done
exit $status
