#!/usr/bin/env python3
"""Writes a benchmark document like a long software manual: pages of text, each with one or two
screenshot-like Flate images of application windows and dialogs.

    make_manual.py OUTPUT.pdf [IMAGES]        (default 400 images)

The screenshots come in a handful of sizes, from small dialogs to full windows, and are placed at
about 110 to 220 dpi within the text width, as manuals place them, so every one is downsampled to screen resolution. One
in three is stored with the PNG "Up" predictor (rows equal to the one above become zeros), as many
producers store screenshots; the others without a predictor. Deterministic; generated at benchmark
time, never committed; takes well under a minute.
"""
import os
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_bigdoc import Random, write  # noqa: E402

SIZES = [(1280, 800), (1024, 768), (800, 600), (640, 480), (960, 540), (480, 360), (1440, 900)]

BACK = bytes((246, 246, 246))
PANEL = bytes((228, 232, 238))
INK = bytes((30, 30, 40))
LINK = bytes((30, 80, 200))


def glyph_rows(rnd, width, colour):
    """The eleven scan lines of one line of text, width pixels wide: glyph-like marks seven pixels
    wide and spaces, on the background."""
    marks = []
    for g in range(16):
        marks.append([bytes().join(colour if (g * 31 + x * 7 + y * 3) % 5 < 2 else BACK for x in range(7))
                      for y in range(11)])
    words = []
    used = 0
    while used < width:
        g = rnd.next(17)
        words.append(g)
        used += 7
    rows = []
    for y in range(11):
        line = bytearray()
        for g in words:
            line += marks[g][y] if g < 16 else BACK * 7
        rows.append(bytes(line[:3 * width]))
    return rows


def screenshot(index, width, height):
    """A window: title bar, menu bar, toolbar of buttons, a side panel, a document area with lines of
    text, and a status bar."""
    rnd = Random(7000 + index)
    title = bytes((40 + index % 50, 70, 140 + index % 60))
    side = min(240, width // 4)
    text_width = width - side - 48
    lines = [glyph_rows(rnd, text_width, INK if n % 6 else LINK) for n in range(10)]
    side_lines = [glyph_rows(rnd, side - 24, INK) for n in range(4)]
    button = bytes((200, 205, 215)) * 26 + PANEL * 6
    toolbar = PANEL * 8 + button * ((width - 16) // 32) + PANEL * (width - 8 - 32 * ((width - 16) // 32))
    menu = glyph_rows(rnd, width - 16, INK)
    rows = []
    for y in range(height):
        if y < 28:
            rows.append(title * width)
        elif y < 48:
            inside = y - 33
            rows.append(PANEL * 8 + (menu[inside] if 0 <= inside < 11 else BACK * (width - 16)) + PANEL * 8)
        elif y < 84:
            rows.append(toolbar if 52 <= y < 80 else PANEL * width)
        elif y >= height - 22:
            rows.append(PANEL * width)
        else:
            line = (y - 84) // 20
            inside = (y - 84) % 20
            panel = side_lines[line % 4][inside] if inside < 11 and line % 3 else PANEL * (side - 24)
            if inside < 11 and line % 8 != 7:
                text = lines[(line * 3 + index) % 10][inside]
            else:
                text = BACK * text_width
            rows.append(PANEL * 12 + panel + PANEL * 12 + BACK * 24 + text + BACK * 24)
    return rows


def with_up_predictor(rows):
    """PNG rows: a row equal to the one above is stored as "Up" (all zeros), any other as "None"."""
    out = []
    previous = None
    for row in rows:
        out.append(b"\x02" + bytes(len(row)) if row == previous else b"\x00" + row)
        previous = row
    return b"".join(out)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 400
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", None,
               b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    font = 3
    kids = []
    index = 0
    page_number = 0
    while index < count:
        page_number += 1
        content = b"BT /F1 10 Tf 12 TL 60 800 Td"
        for n in range(4):
            content += b" (Chapter %d, section %d: what the window below shows and how to use it.) '" % (
                page_number, n + 1)
        content += b" ET\n"
        xobjects = b""
        top = 740.0
        slot = 0
        while index < count:
            width, height = SIZES[index % len(SIZES)]
            # 110 to 160 dpi, more where a wide window would not fit the text width otherwise.
            dpi = max(110 + (index * 13) % 50, width * 72.0 / 475)
            pw, ph = width * 72.0 / dpi, height * 72.0 / dpi
            if slot and top - ph < 40:
                break
            rows = screenshot(index, width, height)
            if index % 3 == 0:
                data = zlib.compress(with_up_predictor(rows), 6)
                parms = b"/DecodeParms << /Predictor 15 /Colors 3 /BitsPerComponent 8 /Columns %d >> " % width
            else:
                data = zlib.compress(b"".join(rows), 6)
                parms = b""
            objects.append(b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
                           b"/BitsPerComponent 8 /Filter /FlateDecode %s/Length %d >>\nstream\n" % (
                               width, height, parms, len(data)) + data + b"\nendstream")
            content += b"q %.2f 0 0 %.2f 60 %.2f cm /Im%d Do Q\n" % (pw, ph, top - ph, slot)
            content += b"BT /F1 9 Tf 60 %.2f Td (Figure %d) Tj ET\n" % (top - ph - 12, index + 1)
            xobjects += b"/Im%d %d 0 R " % (slot, len(objects))
            top -= ph + 30
            slot += 1
            index += 1
        objects.append(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
        contents = len(objects)
        objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] /Contents %d 0 R "
                       b"/Resources << /XObject << %s>> /Font << /F1 %d 0 R >> >> >>" % (contents, xobjects, font))
        kids.append(len(objects))
    objects[1] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(b"%d 0 R" % k for k in kids), len(kids))
    write(sys.argv[1], objects)


if __name__ == "__main__":
    main()
