#!/usr/bin/env bash
# Times `jestrel schedule --rehearse --days 14` as a whole process with farm-bench,
# on a database of 100,000 jokes (bench/cli_100k.py fills it) and the busiest
# schedule: ten post times a day, all four networks enabled and live, so every
# one of the 140 slots names a joke and fits four captions.
#
#   bench/rehearsal_100k.sh [BINARY] [RUNS]
#   bench/rehearsal_100k.sh build/bin/jestrel 20
#
# Build the binary as a release (scripts/build app). Quote the median wall time.
set -euo pipefail
cd "$(dirname "$0")/.."

binary=$(realpath "${1:-build/bin/jestrel}")
runs=${2:-15}
[[ -x $binary ]] || { echo "not an executable: $binary" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/rehearsal-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/tmp"
export HOME="$work/home" JESTREL_HOME="$work/home/app" TMPDIR="$work/tmp" JESTREL_KEYRING_SERVICE=JestrelAI-bench
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY

"$binary" config set ai_provider offline >/dev/null
"$binary" config set dry_run false >/dev/null
"$binary" config set jokes_per_day 10 >/dev/null
"$binary" config set post_times '["07:00", "09:00", "11:00", "13:00", "15:00", "17:00", "19:00", "20:30", "21:30", "22:30"]' >/dev/null
"$binary" config set enabled_platforms '["twitter", "facebook", "instagram", "threads"]' >/dev/null
"$binary" stats >/dev/null  # creates the database
python3 -c "import sys; sys.path.insert(0, 'bench'); import cli_100k; cli_100k.fill('$JESTREL_HOME/jokes.db')"

slots=$("$binary" schedule --rehearse --days 14 --json | python3 -c "import json, sys; print(len(json.load(sys.stdin)['slots']))")
echo "slots rehearsed: $slots"
# Against the same binary's --version, which is start-up and exit alone.
farm-bench -n "$runs" --vs "$binary --version" -- "$binary" schedule --rehearse --days 14
