#!/usr/bin/env python3
"""Throughput and peak memory of `jestrel score --jsonl`.

Writes LINES requests (seeded), each a joke with a history of 150 joke-length
texts, runs the scorer over them once under /usr/bin/time, and prints lines per
second and the peak resident memory.

    python3 bench/score_jsonl.py build-rel/bin/jestrel [LINES]
"""
import json
import os
import pathlib
import random
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
HISTORY_SIZE = 150
SEED = 20261215


def joke_like(rng, words):
    text = " ".join(rng.choice(words) for _ in range(rng.randint(8, 22)))
    return text[0].upper() + text[1:] + rng.choice([".", "!", "?", "."])


def write_requests(path, lines):
    rng = random.Random(SEED)
    pool = [line for line in (HERE / "reactor_inputs.txt").read_text().split("\n") if line]
    words = " ".join(pool).lower().replace(",", "").replace(".", "").split()
    with open(path, "w", encoding="utf-8") as out:
        for i in range(lines):
            history = [joke_like(rng, words) for _ in range(HISTORY_SIZE)]
            text = rng.choice(history) if i % 10 == 0 else joke_like(rng, words)
            out.write(json.dumps({"text": text, "history": history, "threshold": 30}) + "\n")


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build-rel/bin/jestrel"
    lines = int(sys.argv[2]) if len(sys.argv) > 2 else 10_000
    with tempfile.TemporaryDirectory() as tmp:
        requests = os.path.join(tmp, "requests.jsonl")
        write_requests(requests, lines)
        size_mb = os.path.getsize(requests) / 1e6
        env = dict(os.environ, JESTREL_HOME=tmp)
        with open(requests, "rb") as stdin:
            started = time.perf_counter()
            run = subprocess.run(["/usr/bin/time", "-f", "%M", binary, "score", "--jsonl"], stdin=stdin,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, check=True)
            elapsed = time.perf_counter() - started
        answers = run.stdout.decode().splitlines()
        assert len(answers) == lines, (len(answers), lines)
        errors = sum(1 for a in answers if a.startswith('{"error"'))
        peak_kb = int(run.stderr.decode().strip().splitlines()[-1])
        print(f"{lines} lines ({size_mb:.1f} MB in) in {elapsed:.2f} s: {lines / elapsed:.0f} lines/s, "
              f"peak RSS {peak_kb / 1024:.1f} MiB, {errors} error lines")


if __name__ == "__main__":
    main()
