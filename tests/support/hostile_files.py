#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Writes small files made to cost time or memory out of proportion to their
size. Each must end with its reason within a few seconds and a few hundred MB.
Usage: hostile_files.py OUTDIR [--small]
  window.wmf    a plain WMF of 84 bytes whose window is 15360 x 15360: a font
                as high as the window, one line of text, then a record that
                runs past the end
  ellipses.emf  an EMF of 4000 x 4000 pixels drawing 10,000 ellipses over all
                of it
  scans.jpg     a progressive grey JPEG of 4096 x 4096 with 400 scans that
                carry no data
  icons.ico     an icon directory of 5,000 entries of one 16 x 16 image
  wide.tif      a bilevel G4 TIFF of 70000 x 16, wider than a GIF holds
  rle.bmp       a valid run-length BMP of 32768 x 32768 in 8.5 MB
With --small, rle.bmp is 2048 x 2048 and stops at the first row (fuzz seeds)."""
import io
import os
import struct
import sys

from PIL import Image


def wmf_window():
    def rec(fn, *words):
        return struct.pack("<IH", 3 + len(words), fn) + struct.pack("<%dh" % len(words), *words)

    # LOGFONT16: height, width, escapement, orientation, weight, then bytes.
    font = struct.pack("<5h8B", -15360, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0) + b"Sans"
    records = (rec(0x020C, 15360, 15360)  # SetWindowExt (y, x)
               + struct.pack("<IH", 3 + len(font) // 2, 0x02FB) + font  # CreateFontIndirect
               + rec(0x012D, 0)  # SelectObject
               + struct.pack("<IHh", 7, 0x0521, 2) + b"Hi" + struct.pack("<hh", 0, 0)  # TextOut "Hi"
               + struct.pack("<IH", 0x7FFFFFFF, 0x041B))  # a rectangle past the end
    size = 18 + len(records)
    header = struct.pack("<HHHIHIH", 1, 9, 0x0300, size // 2, 1, 32, 0)
    return header + records


def emf_ellipses(side=4000, count=10000):
    recs = []

    def rec(t, *ints):
        recs.append(struct.pack("<II", t, 8 + 4 * len(ints)) + struct.pack("<%di" % len(ints), *ints))

    rec(39, 1, 0, 0x0000FF, 0)  # CreateBrushIndirect 1: solid red
    rec(37, 1)  # SelectObject
    for i in range(count):
        rec(42, -i % 7, 0, side, side)  # Ellipse over the whole picture
    rec(14, 0, 16, 20)  # EOF
    body = b"".join(recs)
    hundredths = side * 2540 // 96
    header = struct.pack("<II4i4iIIIIHHIII", 1, 88, 0, 0, side - 1, side - 1,
                         0, 0, hundredths, hundredths, 0x464D4520, 0x10000,
                         88 + len(body), len(recs) + 1, 2, 0, 0, 0, 0)
    header += struct.pack("<4i", side, side, side * 254 // 960, side * 254 // 960)
    return header + body


def jpeg_scans(side=4096, scans=400):
    out = io.BytesIO()
    Image.new("L", (side, side), 128).save(out, "JPEG", progressive=True, quality=90)
    data = out.getvalue()
    assert data.endswith(b"\xff\xd9")
    # A DC refinement scan of the one component, with no data after it.
    scan = b"\xff\xda" + struct.pack(">HBBBBBB", 8, 1, 1, 0x00, 0, 0, 0x10)
    # Room for the pixels: a comment of zeros, as a real file of this size has data.
    pad = b"\xff\xfe" + struct.pack(">H", 65535) + bytes(65533)
    return data[:2] + pad + data[2:-2] + scan * scans + b"\xff\xd9"


def ico_entries(count=5000):
    out = io.BytesIO()
    Image.new("RGBA", (16, 16), (255, 0, 0, 255)).save(out, "PNG")
    png = out.getvalue()
    at = 6 + 16 * count
    entry = struct.pack("<BBBBHHII", 16, 16, 0, 0, 1, 32, len(png), at)
    return struct.pack("<HHH", 0, 1, count) + entry * count + png


def rle_bmp(side=32768, rows=None):
    rows = side - 1 if rows is None else rows
    row = b"\xff\x07" * (side // 255) + (bytes((side % 255, 7)) if side % 255 else b"") + b"\0\0"
    rle = row * rows + b"\0\1"
    bih = struct.pack("<IiiHHIIiiII", 40, side, side, 1, 8, 1, len(rle), 2835, 2835, 256, 0)
    off = 14 + 40 + 1024
    return b"BM" + struct.pack("<IHHI", off + len(rle), 0, 0, off) + bih + bytes(1024) + rle


def main():
    out = sys.argv[1]
    small = "--small" in sys.argv[2:]
    os.makedirs(out, exist_ok=True)
    files = {
        "window.wmf": wmf_window(),
        "ellipses.emf": emf_ellipses(),
        "scans.jpg": jpeg_scans(),
        "icons.ico": ico_entries(),
        "rle.bmp": rle_bmp(2048, 1) if small else rle_bmp(),
    }
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    Image.new("1", (70000, 16), 1).save(os.path.join(out, "wide.tif"), compression="group4")


if __name__ == "__main__":
    main()
