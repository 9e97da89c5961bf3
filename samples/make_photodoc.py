#!/usr/bin/env python3
"""Writes a benchmark document whose time goes to one large photo: an 11-megapixel JPEG photo
(3840 x 2880 RGB) on the first page, followed by ten pages of a hundred small images (thumbnail
photos as JPEG, icons and dialog snippets as Flate).

    make_photodoc.py OUTPUT.pdf [PHOTO_WIDTH [SMALL_IMAGES]]     (default 3840 and 100)

Every image is placed above screen resolution, so downsampling resamples all of them, and the
large photo alone holds about two thirds of the pixels. The JPEG data comes from cjpeg
(libjpeg-turbo-progs), fed with pixels made here. Deterministic; generated at benchmark time, never
committed; takes a few seconds.
"""
import math
import os
import random
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_bigdoc import Random, clamp, write  # noqa: E402



def photo(width, height, seed):
    """A landscape: sky, hills and water. Each row mixes two moved slices of smooth colour rows of its
    band (a broad one and a detailed one), toned by height, plus grain, with whole-row byte
    operations: halved through translate tables and added as big integers, which never carry."""
    rnd = Random(seed)
    grain = random.Random(seed)
    wide = width * 2
    phase = seed * 0.61
    colours = [(0.55, 0.7, 1.0, 30, 50, 70), (0.35, 0.6, 0.3, 10, 30, 10), (0.3, 0.45, 0.6, 20, 40, 60)]
    bases = []
    for band, (cr, cg, cb, lr, lg, lb) in enumerate(colours):
        broad = bytearray()
        detail = bytearray()
        v = 120.0
        for x in range(wide):
            fx = x / width
            target = 120 + 60 * math.sin(fx * (3 + band * 4) + phase) + 30 * math.sin(fx * (17 + band * 9) + 2 * phase)
            v += (target - v) * 0.2 + (rnd.next(9) - 4) * 0.5
            broad += bytes((clamp(v * cr + lr), clamp(v * cg + lg), clamp(v * cb + lb)))
            d = v + 50 * math.sin(fx * 160 + band) * math.sin(fx * 37) + rnd.next(31) - 15
            detail += bytes((clamp(d * cr + lr), clamp(d * cg + lg), clamp(d * cb + lb)))
        bases.append((bytes(broad), bytes(detail)))
    half = bytes(v // 2 for v in range(256))
    noise = bytes(v % 12 for v in range(256))
    tables = {}
    rows = []
    hill1 = 0.45 + 0.1 * math.sin(phase)
    hill2 = 0.7 + 0.05 * math.cos(phase)
    for y in range(height):
        fy = y / height
        band = 0 if fy < hill1 else 1 if fy < hill2 else 2
        level = int(fy * 64)
        if (band, level) not in tables:
            gain = [1.15 - 0.4 * fy, 0.8 - 0.2 * fy, 0.9][band]
            tables[band, level] = bytes(min(243, clamp(v * gain + 20 * fy)) for v in range(256))
        wave = int(40 * math.sin(y * (0.004 + band * 0.03) + phase))
        broad, detail = bases[band]
        first = 3 * ((y // 3 + wave) % width)
        second = 3 * ((y * 5 + 2 * wave) % width)
        a = broad[first:first + 3 * width].translate(half)
        b = detail[second:second + 3 * width].translate(half)
        c = grain.randbytes(3 * width).translate(noise)
        mixed = (int.from_bytes(a, "big") + int.from_bytes(b, "big") + int.from_bytes(c, "big")).to_bytes(3 * width, "big")
        rows.append(mixed.translate(tables[band, level]))
    return b"".join(rows)


def icon(width, height, seed):
    """Flat artwork: a rounded panel of two colours with a darker frame and a few bars."""
    rnd = Random(seed)
    back = bytes((245, 245, 245))
    fill = bytes((40 + rnd.next(180), 60 + rnd.next(160), 80 + rnd.next(150)))
    frame = bytes(max(0, c - 60) for c in fill)
    bar = bytes((250, 250, 250))
    rows = []
    for y in range(height):
        if y < 4 or y >= height - 4:
            rows.append(back * width)
        elif y < 8 or y >= height - 8:
            rows.append(back * 4 + frame * (width - 8) + back * 4)
        elif (y // 12) % 3 == 1:
            left = 12 + (y * 7 + seed) % 20
            rows.append(back * 4 + frame * 4 + fill * (left - 8) + bar * (width - left - 24) + fill * 16 +
                        frame * 4 + back * 4)
        else:
            rows.append(back * 4 + frame * 4 + fill * (width - 16) + frame * 4 + back * 4)
    return b"".join(rows)


def jpeg(width, height, rgb, quality):
    ppm = b"P6\n%d %d\n255\n" % (width, height) + rgb
    return subprocess.run(["cjpeg", "-quality", str(quality)], input=ppm, stdout=subprocess.PIPE,
                          check=True).stdout


def image_object(width, height, data, filter_name):
    return (b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
            b"/BitsPerComponent 8 /Filter /%s /Length %d >>\nstream\n" % (width, height, filter_name, len(data))
            + data + b"\nendstream")


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    photo_w = int(sys.argv[2]) if len(sys.argv) > 2 else 3840
    photo_h = photo_w * 3 // 4
    small = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", None,
               b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"]
    font = 3
    kids = []

    def page(content, xobjects):
        objects.append(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
        contents = len(objects)
        objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] /Contents %d 0 R "
                       b"/Resources << /XObject << %s>> /Font << /F1 %d 0 R >> >> >>" % (contents, xobjects, font))
        kids.append(len(objects))

    # The photo, 7.5 x 5.625 inches: 512 dpi at the default size.
    objects.append(image_object(photo_w, photo_h, jpeg(photo_w, photo_h, photo(photo_w, photo_h, 7), 92), b"DCTDecode"))
    page(b"BT /F1 14 Tf 50 800 Td (The large photo) Tj ET\nq 540 0 0 405 27.64 360 cm /Im0 Do Q\n",
         b"/Im0 %d 0 R " % len(objects))

    # Small images, ten to a page in two columns, each 2.4 x 1.4 inches at about 130 to 200 dpi.
    for p in range((small + 9) // 10):
        content = b"BT /F1 10 Tf 50 815 Td (Small images, page %d) Tj ET\n" % (p + 2)
        xobjects = b""
        for i in range(min(10, small - p * 10)):
            n = p * 10 + i
            if n % 2 == 0:
                w, h = 320 + (n % 5) * 40, 240 + (n % 5) * 30
                data = jpeg(w, h, photo(w, h, 100 + n), 85)
                objects.append(image_object(w, h, data, b"DCTDecode"))
            else:
                w, h = 300 + (n % 7) * 24, 180 + (n % 3) * 20
                objects.append(image_object(w, h, zlib.compress(icon(w, h, n), 6), b"FlateDecode"))
            x = 40 + (i % 2) * 270
            y = 680 - (i // 2) * 150
            content += b"q 173 0 0 101 %d %d cm /Im%d Do Q\n" % (x, y, i)
            xobjects += b"/Im%d %d 0 R " % (i, len(objects))
        page(content, xobjects)

    objects[1] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(b"%d 0 R" % k for k in kids), len(kids))
    write(sys.argv[1], objects)


if __name__ == "__main__":
    main()
