// SPDX-License-Identifier: GPL-3.0-or-later
// Format codes (TIOParamsVals::FileFormat): the one place they are spelled. Each
// format's descriptor carries its code; code outside the format units asks the
// descriptor (through the registry or a file's source) instead of naming one.
#pragma once

namespace tavrelo {

enum : int {
  ioUnknown = 0,
  ioTIFF = 1,
  ioGIF = 2,
  ioJPEG = 3,
  ioPCX = 4,
  ioBMP = 5,
  ioICO = 6,
  ioCUR = 7,
  ioPNG = 8,
  ioWMF = 9,
  ioEMF = 10,
  ioTGA = 11,
  ioPXM = 12,
  ioJP2 = 13,
  ioJ2K = 14,
  ioAVI = 15,
  ioWBMP = 16,
  ioPS = 17,
  ioPDF = 18,
  // Not one of the historical codes: video other than AVI (MP4, QuickTime,
  // Matroska, WebM), read like AVI.
  ioVideo = 32,
  // Animated (and still) WebP, and PNG files that hold an animation.
  ioWebP = 33,
  ioAPNG = 34,
};

}  // namespace tavrelo
