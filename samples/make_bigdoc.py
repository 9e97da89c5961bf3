#!/usr/bin/env python3
"""Writes a large image-heavy document for benchmarks: pages of photo-like and screenshot-like images.

    make_bigdoc.py OUTPUT.pdf [IMAGES [DISTINCT]]   (default 300 images, two per A4 page, all different)

Half the images are photo-like (smooth landscapes with grain; 1000 x 750 RGB), half screenshot-like
(window frames, flat panels and rows of glyph-like marks; 1280 x 720 RGB), all Flate-compressed and
placed at about 250 dpi, so that downsampling to screen resolution has to resample every one. The
default document holds about 250 megapixels in about 160 MB. Deterministic: the same count gives the
same file. Generated at benchmark time, never committed. Rows are built with whole-row byte
operations (bytes.translate, slicing, repetition, big-integer addition), so it takes well under a
minute.

With DISTINCT, only that many different images are made and the document holds them in turn, each
as an object of its own (the same data again and again, as a document assembled from copies holds
it): the duplicate search then compares every image with its copies.
"""
import math
import os
import random
import sys
import zlib

PHOTO_W, PHOTO_H = 1000, 750
SHOT_W, SHOT_H = 1280, 720


class Random:
    """A small linear congruential generator, so the output never depends on Python's version."""

    def __init__(self, seed):
        self.state = seed & 0x7FFFFFFF

    def next(self, n):
        self.state = (self.state * 1103515245 + 12345) & 0x7FFFFFFF
        return (self.state >> 8) % n


def clamp(v):
    return 0 if v < 0 else 255 if v > 255 else int(v)


def photo(index):
    """A landscape: sky, hills and water. Each row is a slice of a wide colour base row for its band,
    moved by a wave, brightened through a per-row tone table, plus grain of its own (added as big
    integers: the values leave room, so no byte carries into the next)."""
    rnd = Random(1000 + index)
    grain = random.Random(index)
    wide = PHOTO_W * 2
    phase = index * 0.37
    colours = [(0.55, 0.7, 1.0, 30, 50, 70), (0.35, 0.6, 0.3, 10, 30, 10), (0.3, 0.45, 0.6, 20, 40, 60)]
    bases = []
    for band, (cr, cg, cb, lr, lg, lb) in enumerate(colours):
        row = bytearray()
        for x in range(wide):
            fx = x / PHOTO_W
            v = 120 + 60 * math.sin(fx * (3 + band * 4) + phase) + 30 * math.sin(fx * (17 + band * 9) + 2 * phase)
            v += rnd.next(21) - 10
            row += bytes((clamp(v * cr + lr), clamp(v * cg + lg), clamp(v * cb + lb)))
        bases.append(bytes(row))
    noise = bytes(int(v < 64) for v in range(256))
    tables = {}
    rows = []
    hill1 = 0.45 + 0.1 * math.sin(phase)
    hill2 = 0.7 + 0.05 * math.cos(phase)
    for y in range(PHOTO_H):
        fy = y / PHOTO_H
        band = 0 if fy < hill1 else 1 if fy < hill2 else 2
        level = int(fy * 32)
        if (band, level) not in tables:
            gain = [1.15 - 0.4 * fy, 0.8 - 0.2 * fy, 0.9][band]
            tables[band, level] = bytes(min(253, clamp(v * gain + 20 * fy)) for v in range(256))
        wave = int(30 * math.sin(y * (0.02 + band * 0.15) + phase))
        offset = 3 * ((y * 3 + wave) % PHOTO_W)
        smooth = bases[band][offset:offset + 3 * PHOTO_W].translate(tables[band, level])
        speckle = grain.randbytes(3 * PHOTO_W).translate(noise)
        rows.append((int.from_bytes(smooth, "big") + int.from_bytes(speckle, "big")).to_bytes(3 * PHOTO_W, "big"))
    return b"".join(rows)


def screenshot(index):
    """An application window: title bar, side panel, toolbar and a document area with lines of
    glyph-like marks in a few colours."""
    rnd = Random(5000 + index)
    bg = bytes((250, 250, 250))
    panel = bytes((228, 232, 238))
    title = bytes((40 + index % 60, 70, 140))
    glyphs = []
    for g in range(24):
        # Each glyph is a 7-pixel-wide run pattern for one scan line of a text line.
        pattern = bytearray()
        for x in range(7):
            dark = (g * 31 + x * 7) % 5 < 2
            pattern += bytes((30, 30, 40)) if dark else bg
        glyphs.append(bytes(pattern))
    lines = []
    for n in range(12):
        # A text line is a sequence of glyphs and spaces, 900 pixels wide.
        line = bytearray()
        while len(line) < 3 * 900:
            line += glyphs[rnd.next(24)] if rnd.next(6) else bg * 7
        lines.append(bytes(line[:3 * 900]))
    side = panel * 260
    rows = []
    for y in range(SHOT_H):
        if y < 32:
            rows.append(title * SHOT_W)
        elif y < 64:
            rows.append(panel * 8 + (bytes((200, 205, 215)) * 24 + panel * 8) * 38 + panel * (SHOT_W - 8 - 38 * 32))
        else:
            line = (y - 64) // 18
            inside = (y - 64) % 18
            text = lines[(line + index) % 12] if inside < 11 and line % 7 != 6 else bg * 900
            if inside < 11 and line % 5 == 2:
                text = text.translate(bytes(min(255, v + (0 if v > 200 else 90)) for v in range(256)))
            rows.append(side + bg * 40 + text + bg * (SHOT_W - 260 - 40 - 900))
    return b"".join(rows)


def pdf(images):
    """images: list of (width, height, compressed RGB). Two images per A4 page, one above the other."""
    objects = [None, None]  # catalog and page tree, filled in last
    kids = []
    font = 3
    objects.append(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    for p in range(0, len(images), 2):
        page_images = images[p:p + 2]
        content = b"BT /F1 10 Tf 50 815 Td (Benchmark page %d) Tj ET\n" % (p // 2 + 1)
        xobjects = b""
        for i, (w, h, data) in enumerate(page_images):
            objects.append(b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
                           b"/BitsPerComponent 8 /Filter /FlateDecode /Length %d >>\nstream\n" % (w, h, len(data))
                           + data + b"\nendstream")
            num = len(objects)
            # About 250 dpi: width in points = pixels / 250 * 72.
            pw, ph = w * 72.0 / 250, h * 72.0 / 250
            content += b"q %.2f 0 0 %.2f 50 %.2f cm /Im%d Do Q\n" % (pw, ph, 430 - i * 400, i)
            xobjects += b"/Im%d %d 0 R " % (i, num)
        objects.append(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
        contents = len(objects)
        objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] /Contents %d 0 R "
                       b"/Resources << /XObject << %s>> /Font << /F1 %d 0 R >> >> >>" % (contents, xobjects, font))
        kids.append(len(objects))
    objects[0] = b"<< /Type /Catalog /Pages 2 0 R >>"
    objects[1] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(b"%d 0 R" % k for k in kids), len(kids))
    return objects


def write(path, objects):
    with open(path + ".tmp", "wb") as f:
        f.write(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
        offsets = []
        for i, body in enumerate(objects, 1):
            offsets.append(f.tell())
            f.write(b"%d 0 obj\n" % i + body + b"\nendobj\n")
        xref = f.tell()
        f.write(b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1))
        for off in offsets:
            f.write(b"%010d 00000 n \n" % off)
        f.write(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref))
    os.replace(path + ".tmp", path)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    path = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    distinct = max(1, int(sys.argv[3])) if len(sys.argv) > 3 else count
    images = []
    for i in range(min(count, distinct)):
        if i % 2 == 0:
            images.append((PHOTO_W, PHOTO_H, zlib.compress(photo(i), 6)))
        else:
            images.append((SHOT_W, SHOT_H, zlib.compress(screenshot(i), 6)))
    write(path, pdf([images[i % len(images)] for i in range(count)]))


if __name__ == "__main__":
    main()
