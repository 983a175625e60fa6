#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Writes two sampler pictures for bench/metafile_compare, record by record:
sampler.emf and sampler.wmf (240 x 160 pixels at 96 dpi) with rectangles,
rounded rectangles, ellipses, pies, chords, arcs, polygons, polylines, Beziers
(EMF), hatched brushes, dashed pens, text, a stretched bitmap and clipping.
Usage: metafile_samples.py OUTDIR"""
import os
import struct
import sys

RED, GREEN, BLUE, BLACK = 0x0000FF, 0x00FF00, 0xFF0000, 0x000000
ORANGE, PURPLE, GREY = 0x0080FF, 0x800080, 0x808080


def dib(w, h):
    """A bottom-up 24-bit DIB (header and bits) of a colour ramp."""
    stride = (w * 3 + 3) & ~3
    head = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, stride * h, 0, 0, 0, 0)
    bits = b""
    for y in range(h - 1, -1, -1):
        row = b"".join(bytes((255 * x // (w - 1), 255 * y // (h - 1), 128)) for x in range(w))
        bits += row + b"\0" * (stride - 3 * w)
    return head, bits


class Emf:
    def __init__(self, w, h):
        self.w, self.h, self.recs, self.n = w, h, b"", 1

    def rec(self, t, body=b""):
        self.recs += struct.pack("<II", t, 8 + len(body)) + body
        self.n += 1
        return self

    def ints(self, t, *v):
        return self.rec(t, struct.pack("<%di" % len(v), *v))

    def poly16(self, t, pts):
        return self.rec(t, struct.pack("<4iI", 0, 0, 0, 0, len(pts)) + b"".join(struct.pack("<hh", *p) for p in pts))

    def brush(self, i, style, colour, hatch=0):
        return self.ints(39, i, style, colour, hatch).ints(37, i)

    def pen(self, i, style, width, colour):
        return self.ints(38, i, style, width, 0, colour).ints(37, i)

    def font(self, i, height, face, weight=400):
        f = face.encode("utf-16-le")[:62]
        body = struct.pack("<6i8B", i, height, 0, 0, 0, weight, 0, 0, 0, 0, 0, 0, 0, 0) + f + b"\0" * (64 - len(f))
        return self.rec(82, body).ints(37, i)

    def text(self, x, y, s):
        t = s.encode("utf-16-le")
        body = struct.pack("<4iIff", 0, 0, 0, 0, 1, 1, 1) + struct.pack("<iiIII4iI", x, y, len(s), 76, 0, 0, 0, 0, 0, 0)
        body += t + b"\0" * (-len(t) % 4)
        return self.rec(84, body)

    def stretch_dib(self, x, y, w, h, sw, sh):
        head, bits = dib(sw, sh)
        body = struct.pack("<4i6i", 0, 0, 0, 0, x, y, 0, 0, sw, sh)
        body += struct.pack("<IIIIIIii", 80, 40, 120, len(bits), 0, 0x00CC0020, w, h) + head + bits
        return self.rec(81, body)

    def bytes(self):
        frame = (0, 0, self.w * 2540 // 96, self.h * 2540 // 96)
        head = struct.pack("<II4i4iIIIIHHIII2i2i", 1, 88, 0, 0, self.w - 1, self.h - 1, *frame, 0x464D4520, 0x10000,
                           0, 0, 16, 0, 0, 0, 0, 960, 960, 254, 254)
        eof = struct.pack("<IIIII", 14, 20, 0, 16, 20)
        data = bytearray(head + self.recs + eof)
        struct.pack_into("<II", data, 48, len(data), self.n + 1)
        return bytes(data)


def emf_sampler():
    e = Emf(240, 160)
    e.brush(1, 0, RED).pen(2, 0, 2, BLACK).ints(43, 10, 10, 70, 50)
    e.brush(3, 0, GREEN).ints(42, 80, 10, 150, 50)
    e.brush(4, 0, BLUE).ints(44, 160, 10, 230, 50, 20, 20)
    e.brush(5, 0, ORANGE).ints(47, 10, 60, 70, 120, 70, 90, 40, 60)  # pie, 0 to 90 degrees
    e.brush(6, 0, PURPLE).ints(46, 80, 60, 140, 120, 140, 90, 110, 60)  # chord
    e.pen(7, 0, 3, BLUE).ints(45, 150, 60, 210, 120, 210, 90, 150, 90)  # upper half arc
    e.pen(8, 0, 1, BLACK).brush(9, 2, GREEN, 5).poly16(86, [(10, 130), (60, 125), (70, 155), (15, 155)])
    e.pen(10, 1, 1, RED).poly16(87, [(80, 130), (150, 130)])
    e.pen(11, 0, 4, PURPLE).poly16(85, [(80, 155), (100, 120), (130, 170), (150, 135)])
    e.ints(18, 1).ints(24, BLACK).font(12, -16, "DejaVu Sans", 700).text(160, 128, "Tavrelo")
    e.stretch_dib(215, 60, 20, 60, 4, 4)
    return e.bytes()


class Wmf:
    def __init__(self, l, t, r, b, inch):
        self.head = struct.pack("<IH5hI", 0x9AC6CDD7, 0, l, t, r, b, inch, 0)
        s = 0
        for i in range(0, 20, 2):
            s ^= struct.unpack_from("<H", self.head, i)[0]
        self.head += struct.pack("<H", s)
        self.recs, self.objects, self.largest = b"", 0, 3

    def rec(self, fn, body=b""):
        if len(body) % 2:
            body += b"\0"
        self.recs += struct.pack("<IH", 3 + len(body) // 2, fn) + body
        self.largest = max(self.largest, 3 + len(body) // 2)
        return self

    def words(self, fn, *v):
        return self.rec(fn, struct.pack("<%dh" % len(v), *v))

    def select_new(self):
        self.words(0x012D, self.objects)
        self.objects += 1
        return self

    def brush(self, style, colour, hatch=0):
        return self.rec(0x02FC, struct.pack("<HIH", style, colour, hatch)).select_new()

    def pen(self, style, width, colour):
        return self.rec(0x02FA, struct.pack("<HhhI", style, width, 0, colour)).select_new()

    def box(self, fn, l, t, r, b, *extra):
        return self.words(fn, *extra, b, r, t, l)

    def bytes(self):
        body = self.recs + struct.pack("<IH", 3, 0)
        words = (18 + len(body)) // 2
        return self.head + struct.pack("<HHHIHIH", 1, 9, 0x0300, words, max(self.objects, 1), self.largest, 0) + body


def wmf_sampler():
    k = 15  # twips per pixel at 96 dpi
    w = Wmf(0, 0, 240 * k, 160 * k, 1440)
    w.words(0x0103, 8).words(0x020B, 0, 0).words(0x020C, 160 * k, 240 * k)  # window y, x
    w.brush(0, RED).pen(0, 2 * k, BLACK).box(0x041B, 10 * k, 10 * k, 70 * k, 50 * k)
    w.brush(0, GREEN).box(0x0418, 80 * k, 10 * k, 150 * k, 50 * k)
    w.brush(0, BLUE).box(0x061C, 160 * k, 10 * k, 230 * k, 50 * k, 20 * k, 20 * k)
    w.brush(0, ORANGE).box(0x081A, 10 * k, 60 * k, 70 * k, 120 * k, 60 * k, 40 * k, 90 * k, 70 * k)
    w.brush(0, PURPLE).box(0x0830, 80 * k, 60 * k, 140 * k, 120 * k, 60 * k, 110 * k, 90 * k, 140 * k)
    w.pen(0, 3 * k, BLUE).box(0x0817, 150 * k, 60 * k, 210 * k, 120 * k, 90 * k, 150 * k, 90 * k, 210 * k)
    w.pen(0, 0, BLACK).brush(2, GREEN, 5)
    pts = [(10, 130), (60, 125), (70, 155), (15, 155)]
    w.rec(0x0324, struct.pack("<h", len(pts)) + b"".join(struct.pack("<hh", x * k, y * k) for x, y in pts))
    w.pen(1, 0, RED)
    w.words(0x0214, 130 * k, 80 * k).words(0x0213, 130 * k, 150 * k)  # moveto, lineto: y, x
    w.pen(0, 4 * k, PURPLE)
    pts = [(80, 155), (100, 140), (130, 150), (150, 135)]
    w.rec(0x0325, struct.pack("<h", len(pts)) + b"".join(struct.pack("<hh", x * k, y * k) for x, y in pts))
    name = b"DejaVu Sans\0"
    w.rec(0x02FB, struct.pack("<5h8B", -16 * k, 0, 0, 0, 700, 0, 0, 0, 0, 0, 0, 0, 0) + name).select_new()
    w.words(0x0102, 1).words(0x012E, 0)
    s = b"Tavrelo"
    w.rec(0x0521, struct.pack("<h", len(s)) + s + b"\0" * (len(s) % 2) + struct.pack("<hh", 128 * k, 160 * k))
    head, bits = dib(4, 4)
    w.rec(0x0F43, struct.pack("<I9h", 0x00CC0020, 0, 4, 4, 0, 0, 60 * k, 20 * k, 60 * k, 215 * k) + head + bits)
    return w.bytes()


if __name__ == "__main__":
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "sampler.emf"), "wb") as f:
        f.write(emf_sampler())
    with open(os.path.join(out, "sampler.wmf"), "wb") as f:
        f.write(wmf_sampler())
