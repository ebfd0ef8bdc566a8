#!/usr/bin/env python3
"""Times CPython's difflib on the history scan that the joke scorer runs.

The scan compares one lower-cased candidate with each history entry (lower-cased
and trimmed) by difflib.SequenceMatcher(None, a, b).ratio(), keeps the maximum and
stops once it exceeds 0.95. bench_reactor runs the same scan on the same inputs,
so the two figures it and this script print can be divided.

    python3 bench/difflib_scan.py                 # µs per scan of reactor_inputs.txt
    python3 bench/difflib_scan.py --generate      # rewrite reactor_inputs.txt (seeded)

Input file: the candidate on the first line, then one history entry per line.
"""
import argparse
import difflib
import pathlib
import random
import time

HERE = pathlib.Path(__file__).resolve().parent
DEFAULT_INPUTS = HERE / "reactor_inputs.txt"
HISTORY_SIZE = 150
SEED = 20260301

WORDS = """my the a an of to in on at for with by from about after before because but so
then until which still yet and now instead except apparently turns out drummer bassist
guitar amp snare cymbal tuner mixing desk fader mood coffee machine neighbour podcast
cat dog hamster landlord dentist therapist printer toaster fridge sock laundry wifi
password meeting deadline calendar Monday weekend vacation airport luggage pilot
train ticket bicycle helmet gym treadmill salad pizza croissant bakery chef recipe
oven garden tomato ladder ceiling plumber elevator office boss intern spreadsheet
email inbox reply all unsubscribe robot algorithm cloud server backup update forgot
remembered bought sold borrowed returned ignored invented complained laughed cried
whispered shouted danced slept again never always almost only twice loudly quietly
secretly honestly finally somehow literally tiny huge ancient brand new expensive
cheap broken haunted suspicious confident nervous sleepy hungry grumpy polite""".split()


def make_joke(rng: random.Random) -> str:
    n = rng.randint(9, 30)
    words = [rng.choice(WORDS) for _ in range(n)]
    if rng.random() < 0.5:
        words[rng.randrange(2, n - 1)] += ","
    text = " ".join(words)
    return text[0].upper() + text[1:] + rng.choice(".!.?")


def generate(path: pathlib.Path) -> None:
    rng = random.Random(SEED)
    candidate = make_joke(rng)
    history = []
    for i in range(HISTORY_SIZE):
        joke = make_joke(rng)
        if i % 25 == 7:
            # A few entries share a long stretch with the candidate, as reworked
            # premises do, without being near-copies that would stop the scan.
            cut = len(candidate) // 2
            joke = candidate[:cut] + " " + joke[len(joke) // 2:]
        history.append(joke)
    path.write_text("\n".join([candidate] + history) + "\n", encoding="utf-8")


def read_inputs(path: pathlib.Path):
    lines = path.read_text(encoding="utf-8").split("\n")
    lines = [line for line in lines if line]
    return lines[0], lines[1:]


def scan(candidate: str, history) -> float:
    low = candidate.strip().lower()
    best = 0.0
    for entry in history:
        best = max(best, difflib.SequenceMatcher(None, low, entry.lower().strip()).ratio())
        if best > 0.95:
            break
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--inputs", type=pathlib.Path, default=DEFAULT_INPUTS)
    parser.add_argument("--generate", action="store_true", help="rewrite the inputs file from the seed")
    parser.add_argument("--seconds", type=float, default=3.0, help="time to spend measuring")
    args = parser.parse_args()
    if args.generate:
        generate(args.inputs)
    candidate, history = read_inputs(args.inputs)
    best = scan(candidate, history)
    runs, start = 0, time.perf_counter()
    while True:
        scan(candidate, history)
        runs += 1
        elapsed = time.perf_counter() - start
        if elapsed >= args.seconds:
            break
    print(f"entries={len(history)} best_ratio={best!r}")
    print(f"difflib_scan_us={elapsed / runs * 1e6:.1f}")


if __name__ == "__main__":
    main()
