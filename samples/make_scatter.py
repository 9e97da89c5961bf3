#!/usr/bin/env python3
"""Writes a scatter plot as plotting libraries save one: one page, one marker (a small circle drawn
by a form XObject) and every point a draw of that form at its own place, each moved from the last
one by a relative translation, with axes, tick labels and a small colour-bar image beside it.

    make_scatter.py OUTPUT.pdf [POINTS]        (default 1,000,000 points)

The content stream is Flate-compressed, as plotting libraries write it. Deterministic; generated at
benchmark time, never committed; takes a few seconds.
"""
import os
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_bigdoc import Random, write  # noqa: E402

# A circle of radius 3 points from four Bezier arcs, filled and stroked.
MARKER = (b"0 -3 m 0.795609 -3 1.55874 -2.683901 2.12132 -2.12132 c "
          b"2.683901 -1.55874 3 -0.795609 3 0 c 3 0.795609 2.683901 1.55874 2.12132 2.12132 c "
          b"1.55874 2.683901 0.795609 3 0 3 c -0.795609 3 -1.55874 2.683901 -2.12132 2.12132 c "
          b"-2.683901 1.55874 -3 0.795609 -3 0 c -3 -0.795609 -2.683901 -1.55874 -2.12132 -2.12132 c "
          b"-1.55874 -2.683901 -0.795609 -3 0 -3 c h B\n")


def content(points):
    rnd = Random(7)
    parts = [b"1 1 1 rg 0 0 612 792 re f\n0 0 0 RG 1 w 72 72 m 72 720 l 540 720 l S 72 72 m 540 72 l S\n",
             b"BT /F1 9 Tf\n"]
    for t in range(11):
        parts.append(b"1 0 0 1 %.1f 60 Tm (%d) Tj\n" % (68 + t * 46.8, t * 10))
    parts.append(b"ET\nq 20 0 0 200 560 300 cm /Bar Do Q\n")
    parts.append(b"q 0.12 0.47 0.71 rg 0 0 0.5 RG 0.5 w\n")
    lastx = lasty = 0.0
    rows = []
    for _ in range(points):
        # Points gather about the middle of the axes: the sum of three draws.
        x = 72 + (rnd.next(1000) + rnd.next(1000) + rnd.next(1000)) * 468.0 / 3000
        y = 72 + (rnd.next(1000) + rnd.next(1000) + rnd.next(1000)) * 648.0 / 3000
        rows.append(b"1 0 0 1 %.4f %.4f cm /M0 Do\n" % (x - lastx, y - lasty))
        lastx, lasty = x, y
    parts.append(b"".join(rows))
    parts.append(b"Q\n")
    return b"".join(parts)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    path = sys.argv[1]
    points = int(sys.argv[2]) if len(sys.argv) > 2 else 1000000
    data = zlib.compress(content(points), 6)
    bar = zlib.compress(bytes(v for y in range(256) for v in (y, 64, 255 - y)), 6)
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        b"/Resources << /XObject << /M0 5 0 R /Bar 6 0 R >> /Font << /F1 7 0 R >> >> >>",
        b"<< /Filter /FlateDecode /Length %d >>\nstream\n" % len(data) + data + b"\nendstream",
        b"<< /Type /XObject /Subtype /Form /BBox [-3.5 -3.5 3.5 3.5] /Length %d >>\nstream\n" % len(MARKER)
        + MARKER + b"\nendstream",
        b"<< /Type /XObject /Subtype /Image /Width 1 /Height 256 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
        b"/Filter /FlateDecode /Length %d >>\nstream\n" % len(bar) + bar + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    write(path, objects)


if __name__ == "__main__":
    main()
