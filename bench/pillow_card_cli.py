#!/usr/bin/python3
"""One Pillow card as a whole process: the yardstick for `jestrel card ID`.

Starts Python, loads Pillow, draws the same text card as the program (fonts,
logo, layout from bench/pillow_card.py) and saves it as PNG. A measuring tool
only, not part of the tests.

    farm-bench -n 15 --vs '/usr/bin/python3 bench/pillow_card_cli.py OUT.png' -- \\
        sh -c 'exec build-bench/bin/jestrel card 1 >/dev/null'

Needs python3-pil (Debian).
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pillow_card import JOKE, render_card  # noqa: E402

render_card(JOKE if len(sys.argv) < 3 else sys.argv[2], sys.argv[1] if len(sys.argv) > 1 else "pillow-card.png")
