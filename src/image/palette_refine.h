// SPDX-License-Identifier: GPL-3.0-or-later
// Refining a colour table to the picture it serves: a few k-means (Lloyd) passes
// over the picture's colour histogram move every entry to the mean of the
// colours nearest to it, which lowers the squared error of the mapping whatever
// quantizer chose the starting table.
#pragma once

#include <cstdint>
#include <vector>

#include "image/ie_types.h"

namespace tavrelo {

// Counts of the distinct colours of a picture (or of a sample of its pixels).
class TColourHistogram {
 public:
  void Add(TIEColorTriple c, uint32_t n = 1);
  // Adds a row of blue, green, red triples.
  void AddRow(const uint8_t* bgr, int width);
  size_t Distinct() const { return colours_.size(); }
  const std::vector<TIEColorTriple>& Colours() const { return colours_; }
  const std::vector<uint32_t>& Counts() const { return counts_; }

 private:
  std::vector<uint32_t> slots_;  // open addressing: index + 1 into colours_, 0 empty
  std::vector<TIEColorTriple> colours_;
  std::vector<uint32_t> counts_;
  void Grow();
};

// Runs up to `passes` Lloyd passes on table[0..k-1] against the histogram and
// returns the mean squared error (per channel) after the last one. Entries no
// colour maps to take the colour that is worst served, so no entry is wasted.
// Deterministic: same histogram and table, same result.
double RefinePalette(const TColourHistogram& hist, TIEColorTriple* table, int k, int passes);

// One palette of at most k colours for pixels sampled over many pictures: the
// colours themselves when there are no more than k, otherwise the sample
// quantized and refined over the histogram (at least four passes). The
// histogram counts the same pixels as the sample; empty when both are empty.
std::vector<TIEColorTriple> PaletteOfSample(const TColourHistogram& hist, const std::vector<TIEColorTriple>& sample,
                                            int k, int passes);

// Index of the entry of table[0..k-1] nearest to c in squared distance (first
// wins ties). k must be at least 1.
int NearestEntrySq(const TIEColorTriple* table, int k, TIEColorTriple c);

}  // namespace tavrelo
