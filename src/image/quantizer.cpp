// Placeholder so the layer links until the quantizer lands: grey ramp and exact
// list only. Replaced by the full implementation.
#include "image/quantizer.h"
namespace tavrelo {
struct TIEQuantizer::BoxSplit {};
struct TIEQuantizer::NeuralNet {};
TIEQuantizer::TIEQuantizer(TIEBitmap& bmp, TIEColorTriple* table, int k, int) : bmp_(bmp), k_(k) {
  for (int j = 0; j < k; ++j) {
    uint8_t v = uint8_t(int(256.0 / k * j));
    table[j] = {v, v, v};
  }
  grey_ = true;
}
TIEQuantizer::~TIEQuantizer() = default;
int TIEQuantizer::RGBIndex(TIEColorTriple c) { return c.r * k_ / 256; }
int TIEQuantizer::Algorithm() const { return -1; }
int TIEQuantizer::SampleFactor(int64_t, int) { return 1; }
}  // namespace tavrelo
