#!/usr/bin/env bash
# The ENVIRONMENT section of the manual page has an entry for every MTR_ setting the program reads,
# and for ESCDELAY and NO_COLOR, and none for a setting it does not read: man_settings.sh PAGE SOURCE...
set -uo pipefail
page=$1
shift
read_names=$(grep -rhoE 'getenv\("(MTR_[A-Z_]+|ESCDELAY|NO_COLOR)"\)' "$@" | sed -E 's/getenv\("(.*)"\)/\1/' | sort -u)
documented=$(sed -n '/^\.SH ENVIRONMENT/,/^\.SH /p' "$page" | sed -nE 's/^\.B (MTR_[A-Z_]+|ESCDELAY|NO_COLOR)$/\1/p' | sort -u)
[[ -n "$read_names" ]] || { echo "no settings found in $*" >&2; exit 1; }
status=0
missing=$(comm -23 <(echo "$read_names") <(echo "$documented"))
if [[ -n "$missing" ]]; then
    echo "read by the program but not in the ENVIRONMENT section of $page:" $missing
    status=1
fi
unread=$(comm -13 <(echo "$read_names") <(echo "$documented"))
if [[ -n "$unread" ]]; then
    echo "in the ENVIRONMENT section of $page but read nowhere:" $unread
    status=1
fi
exit $status
