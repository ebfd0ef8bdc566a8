#!/usr/bin/env python3
"""Whole-process timings of `jestrel` commands on a database of 100,000 jokes.

Creates a temporary JESTREL_HOME, lets the program create its database, fills it
with 100,000 jokes (seeded, realistic spread of styles, scores and statuses),
then runs each command several times and prints the minimum and median wall time
and the peak resident memory.

    python3 bench/cli_100k.py build-bench/bin/jestrel [RUNS]
"""
import os
import random
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

STYLES = ["one_liner", "observational", "audio_engineer", "tech", "pets", "food", "money", "trending"]
STATUSES = ["pending", "approved", "rejected", "posted"]


def fill(db_path, jokes=100_000):
    rng = random.Random(20261215)
    con = sqlite3.connect(db_path)
    rows = []
    for i in range(jokes):
        score = rng.randint(18, 38)
        rows.append((f"Joke number {i} about {rng.choice(STYLES)} with a twist {rng.random():.6f}.",
                     rng.choice(STYLES), "offline", "2026-01-01T00:00:00+00:00", score // 4, score // 4,
                     score // 4, score - 3 * (score // 4), score, int(score >= 30), rng.choice(STATUSES), "[]"))
    con.executemany("INSERT INTO jokes (joke_text, style, source, created_at, clarity, originality, "
                    "laugh_potential, brand_fit, score, approved, status, notes) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)", rows)
    con.commit()
    con.close()


def measure(binary, args, env, runs):
    walls, peaks = [], []
    for _ in range(runs):
        started = time.perf_counter()
        done = subprocess.run(["/usr/bin/time", "-f", "%M", binary, *args], env=env, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE)
        if done.returncode not in (0, 1):  # preflight says 1 when it has warnings
            raise SystemExit(f"jestrel {' '.join(args)} failed with {done.returncode}: {done.stderr.decode()}")
        walls.append((time.perf_counter() - started) * 1000)
        peaks.append(int(done.stderr.decode().strip().splitlines()[-1]) / 1024)
    return min(walls), statistics.median(walls), max(peaks)


def main():
    binary = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-bench/bin/jestrel")
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, JESTREL_HOME=home, JESTREL_KEYRING_SERVICE="JestrelAI-bench")
        env.pop("DBUS_SESSION_BUS_ADDRESS", None)
        subprocess.run([binary, "config", "set", "ai_provider", "offline"], env=env, check=True, stdout=subprocess.DEVNULL)
        subprocess.run([binary, "stats"], env=env, check=True, stdout=subprocess.DEVNULL)  # creates the database
        fill(os.path.join(home, "jokes.db"))
        commands = (["generate", "--count", "10"], ["stats"], ["queue"], ["history"], ["preflight"], ["styles"],
                    ["accounts"], ["config", "list"], ["engagement", "show", "1"], ["score", "A joke to score."],
                    ["--version"])
        for args in commands:
            low, median, peak = measure(binary, args, env, runs)
            print(f"jestrel {' '.join(args):<22} min {low:6.1f} ms  median {median:6.1f} ms  peak RSS {peak:5.1f} MiB")


if __name__ == "__main__":
    main()
