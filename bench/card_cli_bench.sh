#!/usr/bin/env bash
# Times `jestrel card ID` as a whole process: N counted runs after one warm-up,
# in a throw-away HOME and JESTREL_HOME holding one joke written by the offline
# writers' room. Prints the minimum, median and maximum wall time, CPU time
# (user + system) and peak resident memory. Quote the median; on a busy machine
# the CPU time is the steadier figure.
#
#   bench/card_cli_bench.sh [BINARY] [RUNS]
#   bench/card_cli_bench.sh build/bin/jestrel 20
#
# Build the binary as a release (scripts/build app). Wants GNU time at
# /usr/bin/time (Debian package "time").
set -euo pipefail

binary=${1:-build/bin/jestrel}
runs=${2:-15}
[[ -x $binary ]] || { echo "not an executable: $binary" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "needs GNU time (/usr/bin/time)" >&2; exit 2; }
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "RUNS must be a positive number" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/card-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/tmp" "$work/runtime"
chmod 700 "$work/runtime"

# The user's keys, keyring and display stay out of it.
in_sandbox() {
    env -u QT_QPA_PLATFORM -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
        HOME="$work/home" JESTREL_HOME="$work/home/app" TMPDIR="$work/tmp" XDG_RUNTIME_DIR="$work/runtime" "$@"
}

in_sandbox "$binary" config set ai_provider offline >/dev/null
in_sandbox "$binary" generate --count 1 >"$work/generated.txt"
id=$(sed -n 's/^#\([0-9][0-9]*\) .*/\1/p' "$work/generated.txt" | head -n 1)
[[ -n $id ]] || { echo "could not write a joke to draw:" >&2; cat "$work/generated.txt" >&2; exit 1; }

run_once() {
    in_sandbox /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" "$binary" card "$id" >"$work/out.txt" 2>"$work/err.txt" || {
        echo "jestrel card failed:" >&2
        cat "$work/out.txt" "$work/err.txt" >&2
        exit 1
    }
    cat "$work/time.txt"
}

run_once >/dev/null  # warm-up: font caches, the page cache
for ((i = 0; i < runs; i++)); do run_once; done >"$work/figures.txt"

awk -v runs="$runs" -v binary="$binary" '
    { wall[NR] = $1 * 1000; cpu[NR] = ($2 + $3) * 1000; rss[NR] = $4 / 1024 }
    function sort(a, n,    i, j, t) {
        for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    }
    function median(a, n) { return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
    END {
        sort(wall, NR); sort(cpu, NR); sort(rss, NR)
        printf "jestrel card ID, %d runs after one warm-up (%s)\n", runs, binary
        printf "%-14s %10s %10s %10s\n", "", "min", "median", "max"
        printf "%-14s %10.0f %10.0f %10.0f\n", "wall ms", wall[1], median(wall, NR), wall[NR]
        printf "%-14s %10.0f %10.0f %10.0f\n", "cpu ms", cpu[1], median(cpu, NR), cpu[NR]
        printf "%-14s %10.1f %10.1f %10.1f\n", "peak RSS MB", rss[1], median(rss, NR), rss[NR]
    }' "$work/figures.txt"
