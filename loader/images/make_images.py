#!/usr/bin/python3
"""Draws the Loader's 40 pictures and the desktop icon.

    loader/images/make_images.py [output folder]

Writes image_00.png ... image_39.png (8-bit RGBA) into the output folder
(default: the folder of this script), and zintra.png (128 x 128) into
packaging/ and zintra.ico (16 to 128) into packaging/windows/.  Needs
python3-pil and fonts-dejavu-core.  Everything is drawn at a multiple of the
final size and scaled down, which gives smooth edges.

Index  size      role
0, 1   16, 24    Open: a document
2, 3   16, 24    Program: a bent arrow pointing down
4, 5   16, 24    Reboot: an arrow pointing right
6, 7   24        Automatic Mode on (bright "Auto" button) / off (dark)
8      16        Verbose Info: a question mark
9      180x106   no board: the push button and what to do with it
10-39  180x106   six families x (ready, error, complete, unable to reboot, rebooted)
"""

import os
import sys

from PIL import Image, ImageDraw, ImageFilter, ImageFont

FONT_DIR = "/usr/share/fonts/truetype/dejavu"
W, H = 180, 106
S = 4  # supersampling factor of the board pictures


def font(name, size):
    return ImageFont.truetype(os.path.join(FONT_DIR, name), size)


def bold(size):
    return font("DejaVuSans-Bold.ttf", size)


def condensed_bold(size):
    return font("DejaVuSansCondensed-Bold.ttf", size)


def finish(img, size):
    return img.resize(size, Image.LANCZOS).convert("RGBA")


def fitting(draw, text, make_font, size, width):
    """The font of the largest size up to `size` whose text is at most `width` wide."""
    while size > 4:
        fnt = make_font(size)
        l, _, r, _ = draw.textbbox((0, 0), text, font=fnt)
        if r - l <= width:
            return fnt
        size -= 1
    return make_font(size)


def centred_text(draw, box, text, fnt, fill):
    x0, y0, x1, y1 = box
    l, t, r, b = draw.textbbox((0, 0), text, font=fnt)
    x = x0 + (x1 - x0 - (r - l)) / 2 - l
    y = y0 + (y1 - y0 - (b - t)) / 2 - t
    draw.text((x, y), text, font=fnt, fill=fill)


# ---------------------------------------------------------------- icons

def icon_canvas(px, scale=16):
    return Image.new("RGBA", (px * scale, px * scale), (0, 0, 0, 0)), scale


def document_icon(px):
    img, k = icon_canvas(px)
    d = ImageDraw.Draw(img)
    u = px * k / 16.0  # one pixel of the 16 px design
    fold = 4 * u
    left, top, right, bottom = 2.5 * u, 1 * u, 13.5 * u, 15 * u
    outline = (70, 80, 95, 255)
    page = [(left, top), (right - fold, top), (right, top + fold), (right, bottom), (left, bottom)]
    d.polygon(page, fill=(252, 252, 250, 255), outline=outline)
    d.line(page + [page[0]], fill=outline, width=int(u))
    d.polygon([(right - fold, top), (right - fold, top + fold), (right, top + fold)],
              fill=(205, 212, 222, 255), outline=outline)
    d.line([(right - fold, top), (right - fold, top + fold), (right, top + fold)], fill=outline, width=int(u))
    for i, width in enumerate((6, 8, 7, 8, 5)):
        y = top + (5 + 2 * i) * u
        d.line([(left + 2 * u, y), (left + (2 + width) * u, y)], fill=(60, 110, 190, 255), width=int(u))
    return finish(img, (px, px))


def bent_arrow_down_icon(px):
    img, k = icon_canvas(px)
    d = ImageDraw.Draw(img)
    u = px * k / 16.0
    colour, edge = (40, 160, 70, 255), (20, 90, 40, 255)
    # A shaft coming from the left, turning down into the head: the file goes into the chip.
    shaft = [(1 * u, 3 * u), (9 * u, 3 * u), (11 * u, 5 * u), (11 * u, 9 * u),
             (14.5 * u, 9 * u), (9 * u, 15 * u), (3.5 * u, 9 * u), (7 * u, 9 * u),
             (7 * u, 7 * u), (1 * u, 7 * u)]
    d.polygon(shaft, fill=colour)
    d.line(shaft + [shaft[0]], fill=edge, width=int(u), joint="curve")
    return finish(img, (px, px))


def arrow_right_icon(px):
    img, k = icon_canvas(px)
    d = ImageDraw.Draw(img)
    u = px * k / 16.0
    colour, edge = (235, 140, 30, 255), (150, 80, 10, 255)
    arrow = [(1 * u, 5.5 * u), (8 * u, 5.5 * u), (8 * u, 2 * u), (15 * u, 8 * u),
             (8 * u, 14 * u), (8 * u, 10.5 * u), (1 * u, 10.5 * u)]
    d.polygon(arrow, fill=colour)
    d.line(arrow + [arrow[0]], fill=edge, width=int(u), joint="curve")
    return finish(img, (px, px))


def auto_icon(bright):
    px = 24
    img, k = icon_canvas(px)
    d = ImageDraw.Draw(img)
    u = k
    if bright:
        face, rim, text = (70, 205, 90, 255), (25, 110, 40, 255), (255, 255, 255, 255)
    else:
        face, rim, text = (80, 86, 94, 255), (40, 44, 50, 255), (170, 176, 184, 255)
    d.rounded_rectangle([0.5 * u, 3.5 * u, 23.5 * u, 20.5 * u], radius=4 * u, fill=rim)
    d.rounded_rectangle([1.5 * u, 4.5 * u, 22.5 * u, 19.5 * u], radius=3.5 * u, fill=face)
    if bright:  # a highlight along the top makes it read as lit
        d.rounded_rectangle([3 * u, 5.5 * u, 21 * u, 9 * u], radius=2 * u, fill=(150, 240, 160, 255))
    img = finish(img, (px, px))
    # The word is drawn at the final size so that it stays crisp.
    d = ImageDraw.Draw(img)
    centred_text(d, (1, 4, 23, 20), "Auto", condensed_bold(9), text)
    return img


def question_icon(px):
    img, k = icon_canvas(px)
    d = ImageDraw.Draw(img)
    u = px * k / 16.0
    d.ellipse([0.5 * u, 0.5 * u, 15.5 * u, 15.5 * u], fill=(30, 90, 180, 255))
    d.ellipse([1.5 * u, 1.5 * u, 14.5 * u, 14.5 * u], fill=(60, 130, 220, 255))
    centred_text(d, (0, 0.5 * u, 16 * u, 16 * u), "?", bold(int(12 * u)), (255, 255, 255, 255))
    return finish(img, (px, px))


# ---------------------------------------------------------------- board pictures

FAMILIES = [
    # first index, board label, chip lines, PCB colour, chip package size
    (10, "ZINTRA ALPHA", ["AT90USB162"], (30, 120, 60), "small"),
    (15, "ZINTRA MAX", ["AT90USB", "646/1286"], (25, 80, 150), "large"),
    (20, "ZINTRA BRAVO", ["ATMEGA32U4"], (20, 95, 55), "small"),
    (25, "ZINTRA KILO", ["MK20DX128"], (95, 45, 130), "large"),
    (30, "ZINTRA LIMA", ["MK20DX256"], (62, 68, 78), "large"),
    (35, "ZINTRA MIKE", ["MKL26Z64"], (150, 40, 45), "small"),
]

BANNERS = [
    # offset, words, colour, mark
    (1, "Download Error", (200, 35, 35), "cross"),
    (2, "Download Complete", (30, 150, 60), "tick"),
    (3, "Unable to Reboot", (220, 120, 10), "cross"),
    (4, "Rebooted", (35, 100, 200), "arrow"),
]


def background():
    img = Image.new("RGBA", (W * S, H * S))
    d = ImageDraw.Draw(img)
    top, bottom = (236, 240, 245), (198, 206, 216)
    for y in range(H * S):
        t = y / (H * S - 1)
        c = tuple(int(top[i] + (bottom[i] - top[i]) * t) for i in range(3))
        d.line([(0, y), (W * S, y)], fill=c + (255,))
    return img


def shadow(img, box, radius):
    layer = Image.new("RGBA", img.size, (0, 0, 0, 0))
    ImageDraw.Draw(layer).rounded_rectangle(box, radius=radius, fill=(0, 0, 0, 110))
    layer = layer.filter(ImageFilter.GaussianBlur(3 * S))
    img.alpha_composite(layer)


def push_button(d, cx, cy, r):
    """A tactile switch seen from above: square metal body, round cap."""
    d.rectangle([cx - r, cy - r, cx + r, cy + r], fill=(185, 188, 192), outline=(110, 112, 118), width=S)
    for sx in (-1, 1):  # the four legs
        for sy in (-1, 1):
            d.rectangle([cx + sx * r - S, cy + sy * (r - 2 * S) - S, cx + sx * r + S, cy + sy * (r - 2 * S) + S],
                        fill=(210, 210, 200))
    d.ellipse([cx - 0.62 * r, cy - 0.62 * r, cx + 0.62 * r, cy + 0.62 * r], fill=(30, 30, 34))
    d.ellipse([cx - 0.5 * r, cy - 0.55 * r, cx + 0.4 * r, cy + 0.3 * r], fill=(62, 62, 70))


def board(first, label, chip_lines, pcb, package):
    img = background()
    left, top, right, bottom = 16 * S, 12 * S, 170 * S, 86 * S
    shadow(img, [left + 2 * S, top + 4 * S, right + 2 * S, bottom + 4 * S], 6 * S)
    d = ImageDraw.Draw(img)

    # USB connector sticking out of the left end.
    d.rectangle([4 * S, 37 * S, 26 * S, 61 * S], fill=(170, 174, 180), outline=(95, 98, 104), width=S)
    d.rectangle([6 * S, 41 * S, 22 * S, 57 * S], fill=(120, 124, 130))
    d.rectangle([7 * S, 46 * S, 20 * S, 52 * S], fill=(230, 230, 225))

    # Board outline.
    d.rounded_rectangle([left, top, right, bottom], radius=5 * S, fill=pcb + (255,))
    edge = tuple(min(255, c + 45) for c in pcb)
    d.rounded_rectangle([left, top, right, bottom], radius=5 * S, outline=edge + (255,), width=S)
    d.rectangle([4 * S, 37 * S, 26 * S, 61 * S], outline=(95, 98, 104), width=S)

    # Pin holes along both long edges.
    for i in range(14):
        x = left + 22 * S + i * 10 * S
        for y in (top + 6 * S, bottom - 6 * S):
            d.ellipse([x - 3 * S, y - 3 * S, x + 3 * S, y + 3 * S], fill=(212, 175, 70))
            d.ellipse([x - 1.3 * S, y - 1.3 * S, x + 1.3 * S, y + 1.3 * S], fill=(40, 40, 40))

    # The microcontroller: a flat package with legs on four sides.
    cx, cy = 92 * S, 49 * S
    half = (23 if package == "large" else 20) * S
    for i in range(7):
        off = -half + (i + 0.5) * (2 * half / 7)
        for a, b in ((off, -half), (off, half)):
            d.rectangle([cx + a - 1.2 * S, cy + b - 3 * S, cx + a + 1.2 * S, cy + b + 3 * S], fill=(200, 200, 205))
        for a, b in ((-half, off), (half, off)):
            d.rectangle([cx + a - 3 * S, cy + b - 1.2 * S, cx + a + 3 * S, cy + b + 1.2 * S], fill=(200, 200, 205))
    d.rectangle([cx - half, cy - half, cx + half, cy + half], fill=(28, 28, 32))
    d.ellipse([cx - half + 3 * S, cy - half + 3 * S, cx - half + 6 * S, cy - half + 6 * S], fill=(60, 60, 66))
    widest = max(chip_lines, key=len)
    chip_font = fitting(d, widest, condensed_bold, 8 * S, 2 * half - 5 * S)
    line_h = chip_font.size + S
    y0 = cy - line_h * len(chip_lines) / 2
    for n, text in enumerate(chip_lines):
        centred_text(d, (cx - half, y0 + n * line_h, cx + half, y0 + (n + 1) * line_h), text, chip_font,
                     (225, 225, 225))

    # A crystal and a couple of small parts make it look like a real board.
    d.rounded_rectangle([42 * S, 26 * S, 56 * S, 33 * S], radius=3 * S, fill=(205, 205, 210), outline=(120, 120, 125))
    for y in (40, 46):
        d.rectangle([44 * S, y * S, 48 * S, (y + 3) * S], fill=(150, 110, 70))
        d.rectangle([50 * S, y * S, 54 * S, (y + 3) * S], fill=(150, 110, 70))
    d.rectangle([125 * S, 28 * S, 131 * S, 32 * S], fill=(235, 235, 235))  # LED
    d.rectangle([126 * S, 29 * S, 130 * S, 31 * S], fill=(255, 170, 40))

    # The push button near the far end.
    push_button(d, 147 * S, 49 * S, 9 * S)

    # Silkscreen.
    silk = (238, 238, 232)
    d.text((30 * S, 64 * S), label, font=bold(6 * S), fill=silk)
    d.text((138 * S, 61 * S), "PROG", font=bold(4 * S), fill=silk)
    return img


def banner(img, words, colour, mark):
    d = ImageDraw.Draw(img, "RGBA")
    top, bottom = 76 * S, 102 * S
    d.rounded_rectangle([5 * S, top, 175 * S, bottom], radius=5 * S, fill=colour + (238,),
                        outline=(255, 255, 255, 255), width=S)
    # The mark in a white disc at the left of the banner.
    cx, cy, r = 19 * S, (top + bottom) / 2, 9 * S
    d.ellipse([cx - r, cy - r, cx + r, cy + r], fill=(255, 255, 255, 255))
    w = int(2.6 * S)
    if mark == "tick":
        d.line([(cx - 5 * S, cy), (cx - 1.5 * S, cy + 4 * S), (cx + 5 * S, cy - 4 * S)], fill=colour, width=w,
               joint="curve")
    elif mark == "cross":
        d.line([(cx - 4.5 * S, cy - 4.5 * S), (cx + 4.5 * S, cy + 4.5 * S)], fill=colour, width=w)
        d.line([(cx - 4.5 * S, cy + 4.5 * S), (cx + 4.5 * S, cy - 4.5 * S)], fill=colour, width=w)
    else:  # a circular arrow: the board restarts
        d.arc([cx - 5 * S, cy - 5 * S, cx + 5 * S, cy + 5 * S], start=-60, end=220, fill=colour, width=w)
        d.polygon([(cx + 2 * S, cy - 7.5 * S), (cx + 7.5 * S, cy - 2 * S), (cx + 1.5 * S, cy - 1 * S)], fill=colour)
    fnt = fitting(d, words, bold, 15 * S, 136 * S)
    centred_text(d, (32 * S, top, 172 * S, bottom - S), words, fnt, (255, 255, 255, 255))


def no_board():
    img = background()
    d = ImageDraw.Draw(img)
    # A close-up of the corner of a board with its button.
    d.rounded_rectangle([-20 * S, 14 * S, 74 * S, 96 * S], radius=7 * S, fill=(30, 110, 60, 255),
                        outline=(80, 160, 105, 255), width=S)
    for y in (24, 86):
        for x in (8, 22, 36, 50, 64):
            d.ellipse([(x - 3) * S, (y - 3) * S, (x + 3) * S, (y + 3) * S], fill=(212, 175, 70))
            d.ellipse([(x - 1.3) * S, (y - 1.3) * S, (x + 1.3) * S, (y + 1.3) * S], fill=(40, 40, 40))
    push_button(d, 38 * S, 55 * S, 19 * S)
    # A hand-drawn style arrow pressing down on the cap.
    d.polygon([(38 * S, 48 * S), (30 * S, 38 * S), (35 * S, 38 * S), (35 * S, 26 * S), (41 * S, 26 * S),
               (41 * S, 38 * S), (46 * S, 38 * S)], fill=(250, 200, 40), outline=(150, 100, 0))
    ink = (35, 45, 60)
    lines = [("Press the", bold(11 * S)), ("button to", bold(11 * S)), ("enter program", bold(11 * S)),
             ("mode", bold(11 * S))]
    y = 20 * S
    for text, fnt in lines:
        centred_text(d, (78 * S, y, 178 * S, y + 16 * S), text, fnt, ink)
        y += 16 * S
    centred_text(d, (78 * S, 86 * S, 178 * S, 100 * S), "on your board", font("DejaVuSans.ttf", 9 * S),
                 (80, 90, 105))
    return img


def desktop_icon():
    k = 8
    img = Image.new("RGBA", (128 * k, 128 * k), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    d.rounded_rectangle([8 * k, 20 * k, 120 * k, 108 * k], radius=14 * k, fill=(30, 120, 60, 255),
                        outline=(90, 175, 115, 255), width=3 * k)
    for i in range(6):
        x = (26 + i * 15) * k
        for y in (30, 98):
            d.ellipse([x - 4 * k, (y - 4) * k, x + 4 * k, (y + 4) * k], fill=(212, 175, 70))
    d.rectangle([40 * k, 42 * k, 88 * k, 86 * k], fill=(28, 28, 32))
    arrow = [(56 * k, 34 * k), (72 * k, 34 * k), (72 * k, 56 * k), (84 * k, 56 * k), (64 * k, 80 * k),
             (44 * k, 56 * k), (56 * k, 56 * k)]
    d.polygon(arrow, fill=(250, 200, 40), outline=(150, 100, 0))
    return img.resize((128, 128), Image.LANCZOS)


def build(out_dir):
    images = {
        0: document_icon(16), 1: document_icon(24),
        2: bent_arrow_down_icon(16), 3: bent_arrow_down_icon(24),
        4: arrow_right_icon(16), 5: arrow_right_icon(24),
        6: auto_icon(True), 7: auto_icon(False),
        8: question_icon(16),
        9: finish(no_board(), (W, H)),
    }
    for first, label, chip, pcb, package in FAMILIES:
        photo = board(first, label, chip, pcb, package)
        images[first] = finish(photo, (W, H))
        for offset, words, colour, mark in BANNERS:
            with_banner = photo.copy()
            banner(with_banner, words, colour, mark)
            images[first + offset] = finish(with_banner, (W, H))
    assert sorted(images) == list(range(40))
    for index, img in images.items():
        img.save(os.path.join(out_dir, "image_%02d.png" % index), optimize=True)
    return images


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out_dir = sys.argv[1] if len(sys.argv) > 1 else here
    os.makedirs(out_dir, exist_ok=True)
    build(out_dir)
    packaging = os.path.join(here, "..", "..", "packaging")
    if os.path.isdir(packaging) and len(sys.argv) < 2:
        icon = desktop_icon()
        icon.save(os.path.join(packaging, "zintra.png"), optimize=True)
        # The Windows program's icon: the same picture at the sizes Explorer asks for.
        icon.save(os.path.join(packaging, "windows", "zintra.ico"),
                  sizes=[(16, 16), (24, 24), (32, 32), (48, 48), (64, 64), (128, 128)])


if __name__ == "__main__":
    main()
