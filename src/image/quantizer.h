// SPDX-License-Identifier: GPL-3.0-or-later
// Colour quantizer: reduces a bitmap to a table of at most k colours and answers,
// for any colour, the table entry that represents it. Strategies: the bitmap's own
// palette, a grey ramp, the exact list of colours, a box split of a 32x32x32
// histogram (k < 128) or a self-organising neural network (k >= 128).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "image/bitmap.h"

namespace tavrelo {

class TIEQuantizer {
 public:
  // table has room for 256 entries; entries 0..k-1 are filled (fewer when the
  // image has fewer colours). The bitmap must outlive the quantizer.
  // quality -1 derives the network's sample factor from the image size.
  TIEQuantizer(TIEBitmap& bmp, TIEColorTriple* table, int k, int quality = -1);
  ~TIEQuantizer();
  TIEQuantizer(const TIEQuantizer&) = delete;
  TIEQuantizer& operator=(const TIEQuantizer&) = delete;

  // Table entry for a colour; -1 when an exact list exists and lacks the colour.
  // Not for concurrent use on one quantizer: network look-ups fill a cache.
  int RGBIndex(TIEColorTriple c);

  bool IsGrey() const { return grey_; }
  int ColorCount() const { return k_; }
  // 0 neural network, 1 box split, -1 neither (exact list, grey ramp or palette copy).
  int Algorithm() const;
  bool HasExactList() const { return exactIndex_ != nullptr; }

  // The network's green-index search itself (-1 without a network). RGBIndex gives
  // the same answers faster; this is the reference it is checked against.
  int NetworkSearch(TIEColorTriple c) const;

  // Sample factor of the neural network for an image of `pixels` pixels.
  static int SampleFactor(int64_t pixels, int quality);

  struct BoxSplit;
  struct NeuralNet;
  struct ExactIndex;

 private:
  bool BuildExactList();

  TIEBitmap& bmp_;
  int k_;
  bool grey_ = false;
  std::vector<TIEColorTriple> exact_;
  std::unique_ptr<ExactIndex> exactIndex_;
  std::unique_ptr<BoxSplit> box_;
  std::unique_ptr<NeuralNet> net_;
};

}  // namespace tavrelo
