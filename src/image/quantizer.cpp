// SPDX-License-Identifier: GPL-3.0-or-later
// Colour quantizer: palette copy, grey ramp, exact colour list, variance-driven box
// split of a 32x32x32 histogram, and a self-organising neural network.
//
// Every number here is part of the output: the GIF writer's palettes and index
// rasters depend on the exact steps, ties and integer rounding, so the arithmetic is
// kept literal rather than "improved".
#include "image/quantizer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TAVRELO_X86 1
#endif

namespace tavrelo {

namespace {

// Nearest integer, a half going to the even one (the default FE_TONEAREST mode).
inline int RoundHalfEven(double x) { return int(std::nearbyint(x)); }

inline uint32_t Pack(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16); }
inline uint32_t Pack(TIEColorTriple c) { return uint32_t(c.b) | (uint32_t(c.g) << 8) | (uint32_t(c.r) << 16); }

// Open-addressing map colour -> list position for the exact list. The list holds at
// most 256 colours, so 1024 slots keep the probe chains short.
class ColourSlots {
 public:
  ColourSlots() { keys_.fill(kEmpty); }
  // Returns the stored position or -1.
  int Find(uint32_t key) const {
    for (uint32_t s = Hash(key);; s = (s + 1) & kMask) {
      if (keys_[s] == key) return vals_[s];
      if (keys_[s] == kEmpty) return -1;
    }
  }
  void Insert(uint32_t key, int pos) {
    uint32_t s = Hash(key);
    while (keys_[s] != kEmpty) s = (s + 1) & kMask;
    keys_[s] = key;
    vals_[s] = int16_t(pos);
  }

 private:
  static constexpr uint32_t kSize = 1024, kMask = kSize - 1, kEmpty = 0xFFFFFFFFu;
  static uint32_t Hash(uint32_t key) { return (key * 2654435761u) >> 22; }
  std::array<uint32_t, kSize> keys_;
  std::array<int16_t, kSize> vals_{};
};

}  // namespace

// ---------------------------------------------------------------------------
// Box split

// Counts are 64-bit: a file-backed image can hold more than 4G pixels.
struct TIEQuantizer::BoxSplit {
  static constexpr int kCells = 32768;
  static constexpr double kFailScore = 17523.6;
  enum { R = 0, G = 1, B = 2 };

  struct Box {
    double error = 0;
    double mean[3] = {0, 0, 0};
    uint64_t count = 0;
    uint64_t marg[3][32] = {};
    int lo[3] = {0, 0, 0};
    int hi[3] = {32, 32, 32};  // exclusive
  };

  std::vector<uint64_t> hist = std::vector<uint64_t>(kCells, 0);
  std::vector<Box> boxes = std::vector<Box>(256);
  std::vector<uint8_t> cellMap = std::vector<uint8_t>(kCells, 0);
  double total = 0;  // N
  int wanted = 0;
  int made = 0;

  static int Cell(int r, int g, int b) { return (r << 10) | (g << 5) | b; }

  void Stats(Box& x) const {
    x.error = 0;
    if (x.count == 0) return;
    const double t = x.count;
    for (int a = 0; a < 3; ++a) {
      double s1 = 0, s2 = 0;
      for (int j = x.lo[a]; j < x.hi[a]; ++j) {
        s1 += double(j) * x.marg[a][j];
        s2 += double(j) * double(j) * x.marg[a][j];
      }
      x.mean[a] = s1 / t;
      x.error += s2 - x.mean[a] * x.mean[a] * t;
    }
    x.error /= total;
  }

  // Counts the three marginals of a box afresh from the histogram cells in its bounds.
  void Recount(Box& x) const {
    std::memset(x.marg, 0, sizeof(x.marg));
    for (int r = x.lo[R]; r < x.hi[R]; ++r)
      for (int g = x.lo[G]; g < x.hi[G]; ++g) {
        const uint64_t* row = &hist[size_t(Cell(r, g, 0))];
        for (int b = x.lo[B]; b < x.hi[B]; ++b) {
          const uint64_t c = row[b];
          if (!c) continue;
          x.marg[R][r] += c;
          x.marg[G][g] += c;
          x.marg[B][b] += c;
        }
      }
  }

  static void Shrink(Box& x) {
    for (int a = 0; a < 3; ++a) {
      int lo = -1, hi = -1;
      for (int j = 0; j < 32; ++j)
        if (x.marg[a][j]) {
          if (lo < 0) lo = j;
          hi = j;
        }
      if (lo >= 0) {
        x.lo[a] = lo;
        x.hi[a] = hi + 1;
      }
    }
  }

  // Splits `parent` along one axis into first and second; false when it cannot.
  bool SplitAxis(const Box& parent, int axis, Box& first, Box& second) const {
    const int lo = parent.lo[axis], hi = parent.hi[axis];
    if (hi == lo + 1) return false;
    const uint64_t* m = parent.marg[axis];
    const double mu = parent.mean[axis];
    const double t = parent.count;
    const int s = RoundHalfEven((lo + mu) / 2);
    const int e = RoundHalfEven((mu + hi) / 2);
    int p = s;
    double pc = t, best = -1;
    double cum = 0, acc = 0;
    for (int j = lo; j < s && j < 32; ++j) cum += m[j];
    // The running count reaches t at the last occupied plane at the latest, so the
    // loop never leaves the 32 planes; the bound only guards against odd means.
    for (int j = s; j <= e && j < 32; ++j) {
      cum += m[j];
      if (cum == t) break;
      acc += double(j) * m[j] / t;
      const double d = mu - acc;
      const double h = cum / (t - cum) * d * d;
      if (h > best) {
        best = h;
        p = j;
        pc = cum;
      }
    }
    const int q = p + 1;
    const uint64_t firstCount = uint64_t(pc);
    const uint64_t secondCount = parent.count - firstCount;
    if (firstCount == 0 || secondCount == 0) return false;
    first = parent;
    second = parent;
    first.count = firstCount;
    first.hi[axis] = q;
    second.count = secondCount;
    second.lo[axis] = q;
    Recount(first);
    for (int a = 0; a < 3; ++a)
      for (int j = 0; j < 32; ++j) second.marg[a][j] = parent.marg[a][j] - first.marg[a][j];
    Shrink(first);
    Shrink(second);
    Stats(first);
    Stats(second);
    return true;
  }

  bool Split(int x, int b) {
    Box& box = boxes[size_t(x)];
    if (box.error == 0 || box.count == 0) {
      box.error = 0;
      return false;
    }
    Box f[3], s[3];
    double score[3];
    for (int a = 0; a < 3; ++a) score[a] = SplitAxis(box, a, f[a], s[a]) ? f[a].error + s[a].error : kFailScore;
    int pick = -1;
    if (score[R] < kFailScore && score[R] <= score[G] && score[R] <= score[B]) pick = R;
    else if (score[G] < kFailScore && score[G] <= score[R] && score[G] <= score[B]) pick = G;
    else if (score[B] < kFailScore) pick = B;
    if (pick < 0) {
      box.error = 0;
      return false;
    }
    boxes[size_t(x)] = f[pick];
    boxes[size_t(b)] = s[pick];
    return true;
  }

  void Build(TIEBitmap& bmp, TIEColorTriple* table, int k) {
    const int w = bmp.Width(), h = bmp.Height();
    wanted = k;
    total = double(int64_t(w) * h);
    Box& root = boxes[0];
    for (int y = 0; y < h; ++y) {
      const uint8_t* p = bmp.RowPointer(y);
      for (int x = 0; x < w; ++x, p += 3) {
        const int cb = p[0] >> 3, cg = p[1] >> 3, cr = p[2] >> 3;
        ++hist[size_t(Cell(cr, cg, cb))];
        ++root.marg[R][cr];
        ++root.marg[G][cg];
        ++root.marg[B][cb];
      }
    }
    root.count = uint64_t(int64_t(w) * h);
    Stats(root);

    int b = 1;
    while (b < k) {
      int x = -1;
      double worst = 0;
      for (int i = 0; i < b; ++i)
        if (boxes[size_t(i)].error > worst) {
          worst = boxes[size_t(i)].error;
          x = i;
        }
      if (x < 0) break;
      if (Split(x, b)) ++b;
    }
    made = b;

    for (int i = 0; i < made; ++i) {
      const Box& bx = boxes[size_t(i)];
      table[i] = CreateRGB(uint8_t(RoundHalfEven(bx.mean[R]) * 8), uint8_t(RoundHalfEven(bx.mean[G]) * 8),
                           uint8_t(RoundHalfEven(bx.mean[B]) * 8));
    }
    for (int i = 0; i < made; ++i) {
      const Box& bx = boxes[size_t(i)];
      for (int r = bx.lo[R]; r < bx.hi[R]; ++r)
        for (int g = bx.lo[G]; g < bx.hi[G]; ++g)
          for (int bl = bx.lo[B]; bl < bx.hi[B]; ++bl) cellMap[size_t(Cell(r, g, bl))] = uint8_t(i);
    }
    // The histogram and box records are only needed while building.
    std::vector<uint64_t>().swap(hist);
    std::vector<Box>().swap(boxes);
  }

  int Index(TIEColorTriple c) const { return cellMap[size_t(Cell(c.r >> 3, c.g >> 3, c.b >> 3))]; }
};

// ---------------------------------------------------------------------------
// Neural network

struct TIEQuantizer::NeuralNet {
  static constexpr int kRadiusDec = 30;
  static constexpr int kInitAlpha = 1024;
  static constexpr int kAlphaRadBias = 262144;

  struct Neuron {
    int b, g, r, index;
  };

  int netsize = 0;
  std::vector<Neuron> net;
  std::array<int, 256> greenIndex{};
  std::vector<int> bias, freq, radPower;

  // Look-up acceleration. The green-index search visits neurons alternately above
  // and below the start position and keeps the first one with a strictly smaller
  // distance, so its answer is the neuron of least (distance, visiting rank). Any
  // neuron that can be that answer for a colour inside an 8x8x8 block of colours is
  // no farther from the block than the smallest worst-case distance of any neuron to
  // it; each block touched gets that short candidate list once, and a look-up then
  // ranks only those candidates.
  static constexpr int kBlockBits = 3;
  static constexpr int kBlocksPerAxis = 256 >> kBlockBits;
  std::vector<int32_t> blockStart;  // -1 until the block's list is made
  std::vector<uint16_t> blockCount;
  // Candidate channels and positions in the green-sorted network, one pool for all
  // blocks; kept as parallel arrays so the ranking loop vectorises.
  std::vector<int32_t> candB, candG, candR, candPos;

  void SetRadPower(int rad, int alpha) {
    const int rad2 = rad * rad;
    for (int j = 0; j < rad; ++j) radPower[size_t(j)] = (((rad2 - j * j) * 256) / rad2) * alpha;
  }

  // The learning works on channel arrays (room for the largest network, padded to
  // whole vectors) rather than on the neuron records, so the contest vectorises.
  // Padding neurons sit far outside the colour cube with no frequency: they never
  // win and their biases never move.
  static constexpr int kMaxNet = 256;
  static constexpr int kPadValue = 1 << 28;
  struct Channels {
    alignas(32) int32_t b[kMaxNet], g[kMaxNet], r[kMaxNet], bias[kMaxNet], freq[kMaxNet];
  };

  // Returns the winner (biased) and updates frequencies and biases. The first of
  // equal distances wins, in both contests.
  static int ContestScalar(Channels& c, int count, int b, int g, int r) {
    int bestd = 0x7FFFFFFF, bestBiasd = 0x7FFFFFFF;
    int bestPos = 0, bestBiasPos = 0;
    for (int i = 0; i < count; ++i) {
      const int dist = std::abs(c.b[i] - b) + std::abs(c.g[i] - g) + std::abs(c.r[i] - r);
      if (dist < bestd) {
        bestd = dist;
        bestPos = i;
      }
      const int biasd = dist - (c.bias[i] >> 12);
      if (biasd < bestBiasd) {
        bestBiasd = biasd;
        bestBiasPos = i;
      }
      const int betaFreq = c.freq[i] >> 10;
      c.freq[i] -= betaFreq;
      c.bias[i] += betaFreq << 10;
    }
    c.freq[bestPos] += 64;
    c.bias[bestPos] -= 65536;
    return bestBiasPos;
  }

#ifdef TAVRELO_X86
  // Eight neurons at a time; each lane keeps its own first minimum, and the lanes
  // are merged by (value, position), which is the scalar loop's answer.
  __attribute__((target("avx2"))) static int ContestAvx2(Channels& c, int count, int b, int g, int r) {
    const __m256i vb = _mm256_set1_epi32(b), vg = _mm256_set1_epi32(g), vr = _mm256_set1_epi32(r);
    const __m256i eight = _mm256_set1_epi32(8);
    __m256i idx = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    __m256i bestD = _mm256_set1_epi32(0x7FFFFFFF), bestI = _mm256_setzero_si256();
    __m256i bestBD = bestD, bestBI = bestI;
    for (int i = 0; i < count; i += 8) {
      const __m256i nb = _mm256_load_si256(reinterpret_cast<const __m256i*>(c.b + i));
      const __m256i ng = _mm256_load_si256(reinterpret_cast<const __m256i*>(c.g + i));
      const __m256i nr = _mm256_load_si256(reinterpret_cast<const __m256i*>(c.r + i));
      const __m256i dist = _mm256_add_epi32(
          _mm256_add_epi32(_mm256_abs_epi32(_mm256_sub_epi32(nb, vb)), _mm256_abs_epi32(_mm256_sub_epi32(ng, vg))),
          _mm256_abs_epi32(_mm256_sub_epi32(nr, vr)));
      const __m256i lt = _mm256_cmpgt_epi32(bestD, dist);
      bestD = _mm256_min_epi32(bestD, dist);
      bestI = _mm256_blendv_epi8(bestI, idx, lt);
      __m256i* biasP = reinterpret_cast<__m256i*>(c.bias + i);
      __m256i* freqP = reinterpret_cast<__m256i*>(c.freq + i);
      const __m256i bias = _mm256_load_si256(biasP);
      const __m256i biasd = _mm256_sub_epi32(dist, _mm256_srai_epi32(bias, 12));
      const __m256i blt = _mm256_cmpgt_epi32(bestBD, biasd);
      bestBD = _mm256_min_epi32(bestBD, biasd);
      bestBI = _mm256_blendv_epi8(bestBI, idx, blt);
      const __m256i freq = _mm256_load_si256(freqP);
      const __m256i beta = _mm256_srai_epi32(freq, 10);
      _mm256_store_si256(freqP, _mm256_sub_epi32(freq, beta));
      _mm256_store_si256(biasP, _mm256_add_epi32(bias, _mm256_slli_epi32(beta, 10)));
      idx = _mm256_add_epi32(idx, eight);
    }
    alignas(32) int32_t d[8], di[8], bd[8], bi[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(d), bestD);
    _mm256_store_si256(reinterpret_cast<__m256i*>(di), bestI);
    _mm256_store_si256(reinterpret_cast<__m256i*>(bd), bestBD);
    _mm256_store_si256(reinterpret_cast<__m256i*>(bi), bestBI);
    int bestPos = di[0], bestd = d[0], bestBiasPos = bi[0], bestBiasd = bd[0];
    for (int l = 1; l < 8; ++l) {
      if (d[l] < bestd || (d[l] == bestd && di[l] < bestPos)) bestd = d[l], bestPos = di[l];
      if (bd[l] < bestBiasd || (bd[l] == bestBiasd && bi[l] < bestBiasPos)) bestBiasd = bd[l], bestBiasPos = bi[l];
    }
    c.freq[bestPos] += 64;
    c.bias[bestPos] -= 65536;
    return bestBiasPos;
  }
#endif

  static bool HaveAvx2() {
#ifdef TAVRELO_X86
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
#else
    return false;
#endif
  }

  void Learn(TIEBitmap& bmp, int f) {
    const int w = bmp.Width(), h = bmp.Height();
    const int64_t pixels = int64_t(w) * h;
    const int64_t byteCount = pixels * 3;
    const int alphaDec = 30 + (f - 1) / 3;
    const int64_t samples = byteCount / (3 * int64_t(f));
    int64_t delta = samples / 100;
    if (delta < 1) delta = 1;
    int alpha = kInitAlpha;
    int radius = (netsize / 8) * 64;
    int rad = radius / 64;
    if (rad <= 1) rad = 0;
    SetRadPower(rad, alpha);

    int64_t step;
    if (byteCount % 499 != 0) step = 499;
    else if (byteCount % 491 != 0) step = 491;
    else if (byteCount % 487 != 0) step = 487;
    else step = 503;

    auto ch = std::make_unique<Channels>();
    const int padded = (netsize + 7) & ~7;
    for (int i = 0; i < kMaxNet; ++i) {
      const bool real = i < netsize;
      ch->b[i] = real ? net[size_t(i)].b : kPadValue;
      ch->g[i] = real ? net[size_t(i)].g : kPadValue;
      ch->r[i] = real ? net[size_t(i)].r : kPadValue;
      ch->bias[i] = real ? bias[size_t(i)] : 0;
      ch->freq[i] = real ? freq[size_t(i)] : 0;
    }
    const bool avx2 = HaveAvx2();
    // Samples are far apart in memory: the one a few contests ahead is fetched early.
    const bool prefetch = bmp.Location() == ieRam;
    constexpr int kAhead = 16;
    int64_t ahead = 0;
    auto advance = [&](int64_t at) {
      at += step;
      return at >= pixels ? at - pixels : at;
    };
    if (prefetch)
      for (int n = 0; n < kAhead; ++n) ahead = advance(ahead);

    int64_t pos = 0;
    for (int64_t i = 0; i < samples;) {
      const int row = int((pos / w) % h);
      const uint8_t* p = bmp.RowPointer(row) + (pos % w) * 3;
      const int b = p[0] << 4, g = p[1] << 4, r = p[2] << 4;
      const int64_t next = advance(pos);
      if (prefetch) {
        __builtin_prefetch(bmp.RowPointer(int((ahead / w) % h)) + (ahead % w) * 3);
        ahead = advance(ahead);
      }

#ifdef TAVRELO_X86
      const int win = avx2 ? ContestAvx2(*ch, padded, b, g, r) : ContestScalar(*ch, netsize, b, g, r);
#else
      const int win = ContestScalar(*ch, netsize, b, g, r);
#endif
      ch->b[win] -= ((ch->b[win] - b) * alpha) / kInitAlpha;
      ch->g[win] -= ((ch->g[win] - g) * alpha) / kInitAlpha;
      ch->r[win] -= ((ch->r[win] - r) * alpha) / kInitAlpha;
      if (rad > 0) MoveNeighbours(*ch, win, rad, b, g, r);

      pos = next;
      ++i;
      if (i % delta == 0) {
        alpha -= alpha / alphaDec;
        radius -= radius / kRadiusDec;
        rad = radius / 64;
        if (rad <= 1) rad = 0;
        SetRadPower(rad, alpha);
      }
    }
    for (int i = 0; i < netsize; ++i) {
      net[size_t(i)].b = ch->b[i];
      net[size_t(i)].g = ch->g[i];
      net[size_t(i)].r = ch->r[i];
      bias[size_t(i)] = ch->bias[i];
      freq[size_t(i)] = ch->freq[i];
    }
  }

  void MoveNeighbours(Channels& c, int win, int rad, int b, int g, int r) const {
    for (int d = 1; d < rad; ++d) {
      const int up = win + d, down = win - d;
      if (up >= netsize && down < 0) break;
      const int64_t a = radPower[size_t(d)];
      if (up < netsize) Alter(c, up, a, b, g, r);
      if (down >= 0) Alter(c, down, a, b, g, r);
    }
  }

  static void Alter(Channels& c, int i, int64_t a, int b, int g, int r) {
    c.b[i] -= int((int64_t(c.b[i] - b) * a) / kAlphaRadBias);
    c.g[i] -= int((int64_t(c.g[i] - g) * a) / kAlphaRadBias);
    c.r[i] -= int((int64_t(c.r[i] - r) * a) / kAlphaRadBias);
  }

  void BuildGreenIndex() {
    int pg = 0, sp = 0;
    for (int i = 0; i < netsize; ++i) {
      int small = i, gv = net[size_t(i)].g;
      for (int j = i + 1; j < netsize; ++j)
        if (net[size_t(j)].g < gv) {
          small = j;
          gv = net[size_t(j)].g;
        }
      if (small != i) std::swap(net[size_t(i)], net[size_t(small)]);
      if (gv != pg) {
        greenIndex[size_t(pg)] = (sp + i) >> 1;
        for (int j = pg + 1; j < gv; ++j) greenIndex[size_t(j)] = i;
        pg = gv;
        sp = i;
      }
    }
    greenIndex[size_t(pg)] = (sp + netsize - 1) >> 1;
    for (int j = pg + 1; j < 256; ++j) greenIndex[size_t(j)] = netsize - 1;
  }

  void Build(TIEBitmap& bmp, TIEColorTriple* table, int k, int f) {
    netsize = k;
    net.resize(size_t(k));
    bias.assign(size_t(k), 0);
    freq.assign(size_t(k), 65536 / k);
    radPower.assign(size_t(std::max(k / 8, 1)), 0);
    for (int i = 0; i < k; ++i) {
      const int v = (i * 4096) / k;
      net[size_t(i)] = {v, v, v, 0};
    }
    if (bmp.Width() > 0 && bmp.Height() > 0) Learn(bmp, f);
    for (int i = 0; i < k; ++i) {
      Neuron& n = net[size_t(i)];
      n.b >>= 4;
      n.g >>= 4;
      n.r >>= 4;
      n.index = i;
      table[i] = {uint8_t(n.b), uint8_t(n.g), uint8_t(n.r)};
    }
    BuildGreenIndex();
  }

  int Search(int b, int g, int r) const {
    int bestd = 1000, best = -1;
    // gd is the green distance already known to be below bestd.
    auto consider = [&](const Neuron& n, int gd) {
      int dist = gd + std::abs(n.b - b);
      if (dist >= bestd) return;
      dist += std::abs(n.r - r);
      if (dist < bestd) {
        bestd = dist;
        best = n.index;
      }
    };
    int i = greenIndex[size_t(g)], j = i - 1;
    while (i < netsize || j >= 0) {
      if (i < netsize) {
        const Neuron& n = net[size_t(i)];
        const int d = n.g - g;
        if (d >= bestd) {
          i = netsize;
        } else {
          ++i;
          consider(n, std::abs(d));
        }
      }
      if (j >= 0) {
        const Neuron& n = net[size_t(j)];
        const int d = g - n.g;
        if (d >= bestd) {
          j = -1;
        } else {
          --j;
          consider(n, std::abs(d));
        }
      }
    }
    return best;
  }

  // Channel arrays of the sorted network, padded to whole vectors with neurons too
  // far away to bound or join any block.
  static constexpr int kFarAway = 1 << 20;
  std::vector<int32_t> sortedB, sortedG, sortedR, scratch;
  int sortedCount = 0;

  void SortedChannels() {
    sortedCount = (netsize + 7) & ~7;
    sortedB.assign(size_t(sortedCount), kFarAway);
    sortedG.assign(size_t(sortedCount), kFarAway);
    sortedR.assign(size_t(sortedCount), kFarAway);
    for (int p = 0; p < netsize; ++p) {
      sortedB[size_t(p)] = net[size_t(p)].b;
      sortedG[size_t(p)] = net[size_t(p)].g;
      sortedR[size_t(p)] = net[size_t(p)].r;
    }
    scratch.resize(size_t(sortedCount));
  }

  static constexpr int kSpan = (1 << kBlockBits) - 1;

  // Smallest worst-case distance of a neuron to the block, and every neuron's
  // best-case distance to it in scratch.
  int BlockBounds(int b0, int g0, int r0) {
    // Worst case inside the block per channel: the farther of the two faces.
    auto far = [](int v, int lo) { return std::max(std::abs(v - lo), std::abs(v - lo - kSpan)); };
    // Best case: the distance to the block's range, 0 inside it.
    auto near = [](int v, int lo) { return std::max(0, std::max(lo - v, v - lo - kSpan)); };
    int bound = 1 << 30;
    for (int p = 0; p < sortedCount; ++p) {
      bound = std::min(bound, far(sortedB[size_t(p)], b0) + far(sortedG[size_t(p)], g0) + far(sortedR[size_t(p)], r0));
      scratch[size_t(p)] = near(sortedB[size_t(p)], b0) + near(sortedG[size_t(p)], g0) + near(sortedR[size_t(p)], r0);
    }
    return bound;
  }

#ifdef TAVRELO_X86
  __attribute__((target("avx2"))) int BlockBoundsAvx2(int b0, int g0, int r0) {
    const __m256i span = _mm256_set1_epi32(kSpan), zero = _mm256_setzero_si256();
    const __m256i lo[3] = {_mm256_set1_epi32(b0), _mm256_set1_epi32(g0), _mm256_set1_epi32(r0)};
    const int32_t* ch[3] = {sortedB.data(), sortedG.data(), sortedR.data()};
    __m256i bound = _mm256_set1_epi32(1 << 30);
    for (int p = 0; p < sortedCount; p += 8) {
      __m256i farSum = zero, nearSum = zero;
      for (int c = 0; c < 3; ++c) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ch[c] + p));
        const __m256i below = _mm256_sub_epi32(lo[c], v);                          // lo - v
        const __m256i above = _mm256_sub_epi32(_mm256_sub_epi32(v, lo[c]), span);  // v - lo - span
        farSum = _mm256_add_epi32(farSum, _mm256_max_epi32(_mm256_abs_epi32(below), _mm256_abs_epi32(above)));
        nearSum = _mm256_add_epi32(nearSum, _mm256_max_epi32(zero, _mm256_max_epi32(below, above)));
      }
      bound = _mm256_min_epi32(bound, farSum);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(scratch.data() + p), nearSum);
    }
    alignas(32) int32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), bound);
    return *std::min_element(lanes, lanes + 8);
  }
#endif

  // A block's candidates, padded to whole vectors with copies of its first one
  // (a copy ranks like the original, so it never changes the answer).
  void MakeBlock(int block, int b0, int g0, int r0) {
    if (sortedB.empty()) SortedChannels();
#ifdef TAVRELO_X86
    const int bound = HaveAvx2() ? BlockBoundsAvx2(b0, g0, r0) : BlockBounds(b0, g0, r0);
#else
    const int bound = BlockBounds(b0, g0, r0);
#endif
    const size_t first = candPos.size();
    blockStart[size_t(block)] = int32_t(first);
    for (int p = 0; p < netsize; ++p)
      if (scratch[size_t(p)] <= bound) {
        candB.push_back(sortedB[size_t(p)]);
        candG.push_back(sortedG[size_t(p)]);
        candR.push_back(sortedR[size_t(p)]);
        candPos.push_back(p);
      }
    while ((candPos.size() - first) % 8 != 0) {
      candB.push_back(candB[first]);
      candG.push_back(candG[first]);
      candR.push_back(candR[first]);
      candPos.push_back(candPos[first]);
    }
    blockCount[size_t(block)] = uint16_t(candPos.size() - first);
  }

  // key = distance (10 bits), visiting rank (9 bits), position (8 bits): the
  // smallest key is the search's answer. The rank of offset t from the start is
  // 2t above it and -2t-1 below it, which is t's zigzag code.
  static int BestKey(const int32_t* __restrict cb, const int32_t* __restrict cg, const int32_t* __restrict cr,
                     const int32_t* __restrict cp, int count, int start, int b, int g, int r) {
    int bestKey = 0x7FFFFFFF;
    for (int i = 0; i < count; ++i) {
      const int dist = std::abs(cb[i] - b) + std::abs(cg[i] - g) + std::abs(cr[i] - r);
      const int t = cp[i] - start;
      const int rank = (t * 2) ^ (t >> 31);
      bestKey = std::min(bestKey, (dist << 17) | (rank << 8) | cp[i]);
    }
    return bestKey;
  }

#ifdef TAVRELO_X86
  __attribute__((target("avx2"))) static int BestKeyAvx2(const int32_t* cb, const int32_t* cg, const int32_t* cr,
                                                         const int32_t* cp, int count, int start, int b, int g, int r) {
    const __m256i vb = _mm256_set1_epi32(b), vg = _mm256_set1_epi32(g), vr = _mm256_set1_epi32(r);
    const __m256i vs = _mm256_set1_epi32(start);
    __m256i best = _mm256_set1_epi32(0x7FFFFFFF);
    for (int i = 0; i < count; i += 8) {
      const __m256i pos = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cp + i));
      const __m256i nb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cb + i));
      const __m256i ng = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cg + i));
      const __m256i nr = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cr + i));
      const __m256i dist = _mm256_add_epi32(
          _mm256_add_epi32(_mm256_abs_epi32(_mm256_sub_epi32(nb, vb)), _mm256_abs_epi32(_mm256_sub_epi32(ng, vg))),
          _mm256_abs_epi32(_mm256_sub_epi32(nr, vr)));
      const __m256i t = _mm256_sub_epi32(pos, vs);
      const __m256i rank = _mm256_xor_si256(_mm256_slli_epi32(t, 1), _mm256_srai_epi32(t, 31));
      const __m256i key =
          _mm256_or_si256(_mm256_or_si256(_mm256_slli_epi32(dist, 17), _mm256_slli_epi32(rank, 8)), pos);
      best = _mm256_min_epi32(best, key);
    }
    alignas(32) int32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), best);
    return *std::min_element(lanes, lanes + 8);
  }
#endif

  int Index(TIEColorTriple c) {
    if (blockStart.empty()) {
      blockStart.assign(size_t(kBlocksPerAxis) * kBlocksPerAxis * kBlocksPerAxis, -1);
      blockCount.assign(blockStart.size(), 0);
    }
    const int bb = c.b >> kBlockBits, bg = c.g >> kBlockBits, br = c.r >> kBlockBits;
    const int block = (br * kBlocksPerAxis + bg) * kBlocksPerAxis + bb;
    if (blockStart[size_t(block)] < 0) MakeBlock(block, bb << kBlockBits, bg << kBlockBits, br << kBlockBits);
    const size_t first = size_t(blockStart[size_t(block)]);
    const int count = blockCount[size_t(block)];
    const int start = greenIndex[c.g];
#ifdef TAVRELO_X86
    const int bestKey =
        (HaveAvx2() ? BestKeyAvx2 : BestKey)(candB.data() + first, candG.data() + first, candR.data() + first,
                                             candPos.data() + first, count, start, c.b, c.g, c.r);
#else
    const int bestKey = BestKey(candB.data() + first, candG.data() + first, candR.data() + first,
                                candPos.data() + first, count, start, c.b, c.g, c.r);
#endif
    return net[size_t(bestKey & 255)].index;
  }
};

// ---------------------------------------------------------------------------
// TIEQuantizer

namespace {

bool IsGreyBitmap(TIEBitmap& bmp) {
  switch (bmp.PixelType()) {
    case ie8pal:
      for (int j = 0; j < bmp.PaletteSize(); ++j) {
        const TIEColorTriple c = bmp.PaletteEntry(j);
        if (c.r != c.g || c.g != c.b) return false;
      }
      return true;
    case ie24bgr: {
      const int w = bmp.Width(), h = bmp.Height();
      for (int y = 0; y < h; ++y) {
        const uint8_t* p = bmp.RowPointer(y);
        for (int x = 0; x < w; ++x, p += 3)
          if (p[0] != p[1] || p[1] != p[2]) return false;
      }
      return true;
    }
    default: return true;
  }
}

}  // namespace

struct TIEQuantizer::ExactIndex {
  ColourSlots slots;
};

TIEQuantizer::TIEQuantizer(TIEBitmap& bmp, TIEColorTriple* table, int k, int quality)
    : bmp_(bmp), k_(std::clamp(k, 1, 256)) {
  grey_ = IsGreyBitmap(bmp);
  const TIEPixelType t = bmp.PixelType();
  if (t == ie24bgr && !grey_) {
    if (BuildExactList()) {
      std::copy(exact_.begin(), exact_.end(), table);
    } else if (k_ < 128) {
      box_ = std::make_unique<BoxSplit>();
      box_->Build(bmp, table, k_);
    } else {
      net_ = std::make_unique<NeuralNet>();
      net_->Build(bmp, table, k_, SampleFactor(int64_t(bmp.Width()) * bmp.Height(), quality));
    }
  } else if (t == ie8pal) {
    for (int j = 0; j < k_; ++j) table[j] = bmp.PaletteEntry(j);
  } else {
    for (int j = 0; j < k_; ++j) {
      const uint8_t v = uint8_t((256 * j) / k_);
      table[j] = {v, v, v};
    }
  }
}

TIEQuantizer::~TIEQuantizer() = default;

bool TIEQuantizer::BuildExactList() {
  auto index = std::make_unique<ExactIndex>();
  std::vector<TIEColorTriple> list;
  list.reserve(size_t(k_));
  const int w = bmp_.Width(), h = bmp_.Height();
  uint32_t last = 0xFFFFFFFFu;
  for (int y = 0; y < h; ++y) {
    const uint8_t* p = bmp_.RowPointer(y);
    for (int x = 0; x < w; ++x, p += 3) {
      const uint32_t key = Pack(p);
      if (key == last) continue;
      last = key;
      if (index->slots.Find(key) >= 0) continue;
      if (int(list.size()) == k_) return false;
      index->slots.Insert(key, int(list.size()));
      list.push_back({p[0], p[1], p[2]});
    }
  }
  exact_ = std::move(list);
  exactIndex_ = std::move(index);
  return true;
}

int TIEQuantizer::RGBIndex(TIEColorTriple c) {
  if (exactIndex_) return exactIndex_->slots.Find(Pack(c));
  if (grey_) return c.r * k_ / 256;
  if (net_) return net_->Index(c);
  if (box_) return box_->Index(c);
  const int n = bmp_.PaletteSize();
  for (int j = 0; j < n; ++j)
    if (bmp_.PaletteEntry(j) == c) return j;
  return n;
}

int TIEQuantizer::NetworkSearch(TIEColorTriple c) const { return net_ ? net_->Search(c.b, c.g, c.r) : -1; }

int TIEQuantizer::Algorithm() const {
  if (net_) return 0;
  if (box_) return 1;
  return -1;
}

int TIEQuantizer::SampleFactor(int64_t pixels, int quality) {
  int f;
  if (quality == -1) {
    if (pixels < 2000) return 1;
    // round((pixels - 2000) * 13 / 148000 + 2), halves to even, in exact integers.
    const int64_t den = 148000;
    const int64_t num = (pixels - 2000) * 13 + 2 * den;
    int64_t q = num / den;
    const int64_t rem2 = 2 * (num % den);
    if (rem2 > den || (rem2 == den && (q & 1))) ++q;
    f = int(std::clamp<int64_t>(q, 1, 30));
  } else {
    f = int(std::clamp<int64_t>((int64_t(100) - quality) * 29 / 100 + 1, INT32_MIN, INT32_MAX));
  }
  // A factor below 1 would divide by zero while learning.
  return std::max(f, 1);
}

}  // namespace tavrelo
