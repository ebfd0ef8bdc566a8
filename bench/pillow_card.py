#!/usr/bin/python3
"""Reference figures from Pillow for the card benchmarks (a measuring tool only).

Draws the same text card and brand frame as the program, with the same fonts,
logo and layout, and reports the time per card (render + PNG save at Pillow's
default compression), the time per framed 2048 x 2048 picture (frame + JPEG
save at quality 92, optimised) and the card's file size.

    bin/bench_cards --samples DIR          # writes DIR/source_2048.png
    /usr/bin/python3 bench/pillow_card.py DIR [ITERATIONS]

Needs python3-pil (Debian). Writes pillow-card.png and pillow-framed.jpg in DIR.
"""
import math
import os
import statistics
import sys
import time

from PIL import Image, ImageDraw, ImageFont

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LOGO_PATH = os.path.join(ROOT, "assets", "logo_card.png")
FONT_CANDIDATES = [
    "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSans-Bold.ttf",
]
SIZE = 1080
JOKE = ("I told my smart fridge a joke about leftovers. It didn't laugh, but it did "
        "update its shopping list to include better material.")
NAVY, TEAL, YELLOW, WHITE, GRAY = "#0A1A2F", "#00C2C7", "#FFD93D", "#F5F7FA", "#8A97A8"
_logo_cache = {}


def font(size):
    for path in FONT_CANDIDATES:
        if os.path.exists(path):
            return ImageFont.truetype(path, size)
    return ImageFont.load_default()


def wrap(draw, text, fnt, max_width):
    lines, line = [], ""
    for word in text.split():
        trial = f"{line} {word}" if line else word
        if draw.textlength(trial, font=fnt) <= max_width or not line:
            line = trial
        else:
            lines.append(line)
            line = word
    if line:
        lines.append(line)
    return lines


def brand_logo(height):
    if height in _logo_cache:
        return _logo_cache[height]
    img = Image.open(LOGO_PATH).convert("RGB")
    img = img.crop((0, 0, img.width, round(img.height * 0.612)))
    img = img.resize((max(1, round(img.width * height / img.height)), height), Image.LANCZOS).convert("RGBA")
    px = img.load()
    for y in range(img.height):
        for x in range(img.width):
            r, g, b, _ = px[x, y]
            lum = 0.299 * r + 0.587 * g + 0.114 * b
            a = 0 if lum <= 14 else (round(255 * (lum - 14) / 32) if lum < 46 else 255)
            px[x, y] = (r, g, b, a)
    _logo_cache[height] = img
    return img


def chrome(img):
    d = ImageDraw.Draw(img)
    d.rounded_rectangle((56, 56, 1024, 1024), radius=48, outline=TEAL, width=4)
    d.rounded_rectangle((70, 70, 1010, 1010), radius=38, outline="#1E3855", width=2)
    for cx in (56, 1024):
        for cy in (56, 1024):
            sx = 1 if cx == 56 else -1
            sy = 1 if cy == 56 else -1
            d.line([(cx, cy + sy * 46), (cx, cy), (cx + sx * 46, cy)], fill=YELLOW, width=5)
    brand, small = font(44), font(26)
    label, sub = "Jestrel AI", "Comedy Engine by Orbenvale"
    text_w = max(d.textlength(label, font=brand), d.textlength(sub, font=small))
    logo = brand_logo(100)
    block = logo.width + 28 if logo else 0
    left = (SIZE - (block + text_w)) / 2
    if logo:
        img.paste(logo, (round(left), 890), logo)
    d.text((left + block, 900), label, font=brand, fill=YELLOW)
    d.text((left + block, 958), sub, font=small, fill=GRAY)
    return d


def waveform(d, y):
    pts = [(x, y + 26 * math.sin(3 * math.pi * (x - 130) / 820)) for x in range(130, 950, 6)]
    d.line(pts, fill=TEAL, width=6, joint="curve")


def fit(d, text, start, floor, leading, limit):
    size = start
    while size > floor:
        fnt = font(size)
        lines = wrap(d, text, fnt, 820)
        if len(lines) * int(size * leading) <= limit:
            return fnt, lines, int(size * leading)
        size -= 4
    fnt = font(size)
    return fnt, wrap(d, text, fnt, 820), int(size * leading)


def render_card(text, path):
    img = Image.new("RGB", (SIZE, SIZE), NAVY)
    d = ImageDraw.Draw(img)
    top, bottom = (10, 26, 47), (18, 44, 74)
    for y in range(SIZE):
        c = tuple(int(top[i] + (bottom[i] - top[i]) * y / SIZE) for i in range(3))
        d.line([(0, y), (SIZE, y)], fill=c)
    fnt, lines, lh = fit(d, text, 64, 22, 1.35, 560)
    y = (SIZE - len(lines) * lh) // 2 - 30
    for line in lines:
        d.text(((SIZE - d.textlength(line, font=fnt)) / 2, y), line, font=fnt, fill=WHITE)
        y += lh
    waveform(chrome(img), SIZE - 250)
    img.save(path, "PNG")


def frame(picture, text):
    img = picture.convert("RGB").resize((SIZE, SIZE), Image.LANCZOS)
    if text:
        d = ImageDraw.Draw(img)
        fnt, lines, lh = fit(d, text, 54, 20, 1.3, 260)
        top = 784 - len(lines) * lh
        scrim_top = max(0, min(650, top - 70))
        h = SIZE - scrim_top
        mask = Image.new("L", (SIZE, h))
        md = ImageDraw.Draw(mask)
        for r in range(h):
            md.line([(0, r), (SIZE, r)], fill=round(245 * (r / max(1, h - 1)) ** 0.65))
        img.paste(Image.new("RGB", (SIZE, h), NAVY), (0, scrim_top), mask)
        d = ImageDraw.Draw(img)
        for line in lines:
            d.text(((SIZE - d.textlength(line, font=fnt)) / 2, top), line, font=fnt, fill=WHITE)
            top += lh
    waveform(chrome(img), SIZE - 250)
    return img


def timed(fn, iterations):
    fn()  # warm-up: fills the logo cache like a running program
    runs = []
    for _ in range(iterations):
        start = time.perf_counter()
        fn()
        runs.append((time.perf_counter() - start) * 1000)
    return min(runs), statistics.median(runs)


def main():
    out = sys.argv[1]
    iterations = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    card_path = os.path.join(out, "pillow-card.png")
    framed_path = os.path.join(out, "pillow-framed.jpg")
    picture = Image.open(os.path.join(out, "source_2048.png"))
    picture.load()
    card = timed(lambda: render_card(JOKE, card_path), iterations)
    framed = timed(lambda: frame(picture, JOKE).save(framed_path, "JPEG", quality=92, optimize=True), iterations)
    print(f"pillow text card:     min {card[0]:.1f} ms, median {card[1]:.1f} ms, "
          f"{os.path.getsize(card_path)} bytes")
    print(f"pillow framed + jpeg: min {framed[0]:.1f} ms, median {framed[1]:.1f} ms, "
          f"{os.path.getsize(framed_path)} bytes")


if __name__ == "__main__":
    main()
