#!/usr/bin/env python3
"""Writes samples/photo.pdf: one A4 page with a large synthetic photo-like RGB image (Flate).

The picture is drawn from smooth functions (a sky gradient, a sun, layered hills, a lake with
ripples) plus a little deterministic grain, so it compresses like a photograph rather than like
flat artwork. Run from anywhere; the output lands beside this script.
"""
import math
import os
import zlib

WIDTH, HEIGHT = 1440, 960


def clamp(v):
    return 0 if v < 0 else 255 if v > 255 else int(v)


def pixels():
    seed = 12345
    rows = []
    sun_x, sun_y = 0.72 * WIDTH, 0.22 * HEIGHT
    for y in range(HEIGHT):
        row = bytearray()
        fy = y / HEIGHT
        for x in range(WIDTH):
            fx = x / WIDTH
            hill1 = 0.55 + 0.06 * math.sin(fx * 7.0 + 1.3) + 0.03 * math.sin(fx * 23.0)
            hill2 = 0.68 + 0.04 * math.sin(fx * 11.0 + 0.4) + 0.02 * math.sin(fx * 37.0 + 2.0)
            if fy < hill1:
                # Sky: blue at the top to warm haze at the horizon, with the sun's glow.
                d = math.hypot(x - sun_x, y - sun_y) / WIDTH
                glow = math.exp(-d * d * 60.0)
                r = 70 + 150 * fy + 180 * glow
                g = 120 + 110 * fy + 150 * glow
                b = 220 - 40 * fy + 60 * glow
                if d < 0.035:
                    r, g, b = 255, 245, 210
            elif fy < hill2:
                shade = 0.6 + 0.4 * math.sin(fx * 40.0 + fy * 30.0) * math.sin(fx * 13.0)
                r, g, b = 40 + 40 * shade, 90 + 60 * shade, 40 + 20 * shade
            else:
                ripple = math.sin(fy * 260.0 + 4.0 * math.sin(fx * 9.0)) * 0.5 + 0.5
                depth = (fy - hill2) / (1.0 - hill2)
                r = 40 + 50 * ripple * (1 - depth)
                g = 80 + 60 * ripple * (1 - depth)
                b = 120 + 70 * ripple
            seed = (seed * 1103515245 + 12345) & 0x7FFFFFFF
            grain = ((seed >> 16) % 5) - 2
            row += bytes((clamp(r + grain), clamp(g + grain), clamp(b + grain)))
        rows.append(bytes(row))
    return b"".join(rows)


def build(image_data):
    objects = []
    content = b"q 500 0 0 333.33 47.64 400 cm /Im1 Do Q\nBT /F1 18 Tf 72 780 Td (Vantrim sample: a synthetic photograph) Tj ET\n"
    objects.append(b"<< /Type /Catalog /Pages 2 0 R >>")
    objects.append(b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>")
    objects.append(b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] /Contents 4 0 R "
                   b"/Resources << /XObject << /Im1 5 0 R >> /Font << /F1 6 0 R >> >> >>")
    objects.append(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
    objects.append(b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceRGB "
                   b"/BitsPerComponent 8 /Filter /FlateDecode /Length %d >>\nstream\n"
                   % (WIDTH, HEIGHT, len(image_data)) + image_data + b"\nendstream")
    objects.append(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")
    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for i, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for off in offsets:
        out += b"%010d 00000 n \n" % off
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return bytes(out)


def main():
    data = zlib.compress(pixels(), 9)
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "photo.pdf")
    with open(path, "wb") as f:
        f.write(build(data))
    print(path, os.path.getsize(path))


if __name__ == "__main__":
    main()
