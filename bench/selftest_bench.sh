#!/usr/bin/env bash
# Times `jestrel-ai --selftest` as a whole process: N counted runs after one
# warm-up, each in the same throw-away HOME, JESTREL_HOME and TMPDIR (a returning
# user: the database and log exist after the warm-up). Prints the minimum,
# median and maximum wall time and peak resident memory.
#
#   bench/selftest_bench.sh [BINARY] [RUNS]
#   bench/selftest_bench.sh build-rel/bin/jestrel-ai 20
#
# Wants GNU time at /usr/bin/time (Debian package "time").
set -euo pipefail

binary=${1:-build-rel/bin/jestrel-ai}
runs=${2:-10}
[[ -x $binary ]] || { echo "not an executable: $binary" >&2; exit 2; }
[[ -x /usr/bin/time ]] || { echo "needs GNU time (/usr/bin/time)" >&2; exit 2; }
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "RUNS must be a positive number" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/selftest-bench-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/tmp" "$work/runtime"
chmod 700 "$work/runtime"

# The user's own keys, keyring and display stay out of it: the self-test picks
# the offscreen platform itself when none is named.
run_once() {
    env -u QT_QPA_PLATFORM -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
        HOME="$work/home" JESTREL_HOME="$work/home/app" TMPDIR="$work/tmp" XDG_RUNTIME_DIR="$work/runtime" \
        /usr/bin/time -f '%e %M' -o "$work/time.txt" "$binary" --selftest >"$work/out.json" 2>"$work/err.txt" || {
        echo "self-test failed:" >&2
        cat "$work/out.json" "$work/err.txt" >&2
        exit 1
    }
    cat "$work/time.txt"
}

run_once >/dev/null  # warm-up: first start creates the folders and the database
for ((i = 0; i < runs; i++)); do run_once; done >"$work/figures.txt"

awk -v runs="$runs" -v binary="$binary" '
    { wall[NR] = $1 * 1000; rss[NR] = $2 / 1024 }
    function sort(a, n,    i, j, t) {
        for (i = 2; i <= n; i++) { t = a[i]; for (j = i - 1; j >= 1 && a[j] > t; j--) a[j + 1] = a[j]; a[j + 1] = t }
    }
    function median(a, n) { return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
    END {
        sort(wall, NR); sort(rss, NR)
        printf "jestrel-ai --selftest, %d runs after one warm-up (%s)\n", runs, binary
        printf "%-14s %10s %10s %10s\n", "", "min", "median", "max"
        printf "%-14s %10.0f %10.0f %10.0f\n", "wall ms", wall[1], median(wall, NR), wall[NR]
        printf "%-14s %10.1f %10.1f %10.1f\n", "peak RSS MB", rss[1], median(rss, NR), rss[NR]
    }' "$work/figures.txt"
