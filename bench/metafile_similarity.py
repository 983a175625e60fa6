#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Similarity of two renderings of one picture: PSNR (dB) and mean SSIM of the
luminance over 8 x 8 windows (stride 4), after scaling the second picture to the
first one's size and flattening both onto white.
Usage: metafile_similarity.py OURS.png THEIRS.png  ->  prints "PSNR SSIM"."""
import math
import sys

from PIL import Image


def load(path, size=None):
    im = Image.open(path)
    if im.mode in ("RGBA", "LA", "P"):
        im = im.convert("RGBA")
        bg = Image.new("RGBA", im.size, (255, 255, 255, 255))
        bg.alpha_composite(im)
        im = bg
    im = im.convert("RGB")
    if size and im.size != size:
        im = im.resize(size, Image.BILINEAR)
    return im


def psnr(a, b):
    da, db = a.tobytes(), b.tobytes()
    se = sum((x - y) * (x - y) for x, y in zip(da, db))
    mse = se / len(da)
    return float("inf") if mse == 0 else 10 * math.log10(255 * 255 / mse)


def ssim(a, b, win=8, step=4):
    w, h = a.size
    la, lb = list(a.convert("L").getdata()), list(b.convert("L").getdata())
    c1, c2 = (0.01 * 255) ** 2, (0.03 * 255) ** 2
    total, n = 0.0, 0
    for y0 in range(0, max(1, h - win + 1), step):
        for x0 in range(0, max(1, w - win + 1), step):
            xs, ys = [], []
            for y in range(y0, min(h, y0 + win)):
                row = y * w
                xs.extend(la[row + x0: row + min(w, x0 + win)])
                ys.extend(lb[row + x0: row + min(w, x0 + win)])
            m = len(xs)
            mx, my = sum(xs) / m, sum(ys) / m
            vx = sum((v - mx) ** 2 for v in xs) / m
            vy = sum((v - my) ** 2 for v in ys) / m
            cxy = sum((p - mx) * (q - my) for p, q in zip(xs, ys)) / m
            total += ((2 * mx * my + c1) * (2 * cxy + c2)) / ((mx * mx + my * my + c1) * (vx + vy + c2))
            n += 1
    return total / n


if __name__ == "__main__":
    ours = load(sys.argv[1])
    theirs = load(sys.argv[2], ours.size)
    print("%.2f %.4f" % (psnr(ours, theirs), ssim(ours, theirs)))
