// SPDX-License-Identifier: GPL-3.0-or-later
#include "image/palette_refine.h"

#include "image/bitmap.h"
#include "image/quantizer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tavrelo {

namespace {

inline uint32_t Key(TIEColorTriple c) { return uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b; }
inline uint32_t Hash(uint32_t key) { return (key * 2654435761u) >> 8; }
inline int Sq(int v) { return v * v; }
inline int DistSq(TIEColorTriple a, TIEColorTriple b) {
  return Sq(int(a.r) - b.r) + Sq(int(a.g) - b.g) + Sq(int(a.b) - b.b);
}

// Nearest-entry search over the table sorted by green: the search walks outwards
// from the colour's green level and stops once the green distance alone exceeds
// the best distance found.
class SortedTable {
 public:
  SortedTable(const TIEColorTriple* table, int k) : table_(table), order_(size_t(k)) {
    std::iota(order_.begin(), order_.end(), 0);
    std::stable_sort(order_.begin(), order_.end(), [&](int a, int b) { return table[a].g < table[b].g; });
    greens_.resize(order_.size());
    for (size_t i = 0; i < order_.size(); ++i) greens_[i] = table[order_[i]].g;
  }
  // Nearest entry and its squared distance; ties go to the lower index.
  int Find(TIEColorTriple c, int& dist) const {
    const int n = int(order_.size());
    int hi = int(std::lower_bound(greens_.begin(), greens_.end(), c.g) - greens_.begin());
    int lo = hi - 1;
    int best = -1, bestD = 1 << 30;
    while (lo >= 0 || hi < n) {
      bool any = false;
      if (hi < n) {
        const int dg = Sq(int(greens_[size_t(hi)]) - c.g);
        if (dg <= bestD) {
          any = true;
          Try(order_[size_t(hi)], c, best, bestD);
          ++hi;
        } else {
          hi = n;
        }
      }
      if (lo >= 0) {
        const int dg = Sq(int(greens_[size_t(lo)]) - c.g);
        if (dg <= bestD) {
          any = true;
          Try(order_[size_t(lo)], c, best, bestD);
          --lo;
        } else {
          lo = -1;
        }
      }
      if (!any) break;
    }
    dist = bestD;
    return best;
  }

 private:
  void Try(int i, TIEColorTriple c, int& best, int& bestD) const {
    const int d = DistSq(table_[i], c);
    if (d < bestD || (d == bestD && i < best)) {
      best = i;
      bestD = d;
    }
  }
  const TIEColorTriple* table_;
  std::vector<int> order_;
  std::vector<uint8_t> greens_;
};

}  // namespace

void TColourHistogram::Grow() {
  const size_t size = slots_.empty() ? 4096 : slots_.size() * 2;
  slots_.assign(size, 0);
  const uint32_t mask = uint32_t(size - 1);
  for (size_t i = 0; i < colours_.size(); ++i) {
    uint32_t s = Hash(Key(colours_[i])) & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = uint32_t(i + 1);
  }
}

void TColourHistogram::Add(TIEColorTriple c, uint32_t n) {
  if ((colours_.size() + 1) * 2 > slots_.size()) Grow();
  const uint32_t mask = uint32_t(slots_.size() - 1);
  const uint32_t key = Key(c);
  uint32_t s = Hash(key) & mask;
  while (slots_[s] != 0) {
    const uint32_t i = slots_[s] - 1;
    if (Key(colours_[i]) == key) {
      counts_[i] += n;
      return;
    }
    s = (s + 1) & mask;
  }
  slots_[s] = uint32_t(colours_.size() + 1);
  colours_.push_back(c);
  counts_.push_back(n);
}

void TColourHistogram::AddRow(const uint8_t* bgr, int width) {
  // Runs of one colour (flat areas) cost one look-up.
  int x = 0;
  while (x < width) {
    const uint8_t* p = bgr + size_t(x) * 3;
    int run = 1;
    while (x + run < width && std::equal(p, p + 3, bgr + size_t(x + run) * 3)) ++run;
    Add(TIEColorTriple{p[0], p[1], p[2]}, uint32_t(run));
    x += run;
  }
}

namespace {

int NearestEntryScalar(const TIEColorTriple* table, int k, TIEColorTriple c) {
  int best = 0, bestD = DistSq(table[0], c);
  for (int i = 1; i < k && bestD > 0; ++i) {
    const int d = DistSq(table[i], c);
    if (d < bestD) best = i, bestD = d;
  }
  return best;
}

#if defined(__x86_64__) || defined(__i386__)
// Callers ask for many colours of one table in a row (a frame's pixels), so the
// search keeps the last table it saw, one per thread, and checks the table it is
// given against its copy on every call: a table changed in place is reloaded.
// The copy is held as channel arrays sorted by green, in groups of eight; the
// search ranks the group at the colour's green level, then the groups above and
// below it until the green gap alone is larger than the best distance found.
// Ranks are keys (distance << 8 | index), so the smallest is the first entry of
// the smallest distance, whatever order the groups are visited in.
struct ChannelTable {
  static constexpr int kMax = 256;
  static constexpr int32_t kFar = 1024;  // padding: farther than any colour
  int k = 0;
  int groups = 0;
  TIEColorTriple copy[kMax];
  alignas(32) int32_t b[kMax], g[kMax], r[kMax], index[kMax];
  uint8_t groupAt[256];  // group holding the first entry of green >= v

  void Load(const TIEColorTriple* table, int n) {
    k = n;
    std::copy(table, table + n, copy);
    int order[kMax];
    std::iota(order, order + n, 0);
    std::stable_sort(order, order + n, [&](int x, int y) { return table[x].g < table[y].g; });
    groups = (n + 7) / 8;
    for (int i = 0; i < groups * 8; ++i) {
      const bool real = i < n;
      b[i] = real ? table[order[i]].b : kFar;
      g[i] = real ? table[order[i]].g : kFar;
      r[i] = real ? table[order[i]].r : kFar;
      index[i] = real ? order[i] : 0;
    }
    int at = 0;
    for (int v = 0; v < 256; ++v) {
      while (at < n && g[at] < v) ++at;
      groupAt[v] = uint8_t(std::min(at, n - 1) / 8);
    }
  }
};

__attribute__((target("avx2"))) inline int GroupBest(const ChannelTable& t, int group, __m256i cb, __m256i cg,
                                                     __m256i cr) {
  const int i = group * 8;
  const __m256i db = _mm256_sub_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(t.b + i)), cb);
  const __m256i dg = _mm256_sub_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(t.g + i)), cg);
  const __m256i dr = _mm256_sub_epi32(_mm256_load_si256(reinterpret_cast<const __m256i*>(t.r + i)), cr);
  const __m256i d = _mm256_add_epi32(_mm256_add_epi32(_mm256_mullo_epi32(db, db), _mm256_mullo_epi32(dg, dg)),
                                     _mm256_mullo_epi32(dr, dr));
  const __m256i key =
      _mm256_or_si256(_mm256_slli_epi32(d, 8), _mm256_load_si256(reinterpret_cast<const __m256i*>(t.index + i)));
  __m128i m = _mm_min_epi32(_mm256_castsi256_si128(key), _mm256_extracti128_si256(key, 1));
  m = _mm_min_epi32(m, _mm_shuffle_epi32(m, 0x4E));
  m = _mm_min_epi32(m, _mm_shuffle_epi32(m, 0xB1));
  return _mm_cvtsi128_si32(m);
}

// The smallest rank (squared distance << 8 | index) of the table for c.
__attribute__((target("avx2"))) int NearestKeyAvx2(const ChannelTable& t, TIEColorTriple c) {
  const __m256i cb = _mm256_set1_epi32(c.b), cg = _mm256_set1_epi32(c.g), cr = _mm256_set1_epi32(c.r);
  const int start = t.groupAt[c.g];
  int best = GroupBest(t, start, cb, cg, cr);
  int up = start + 1, down = start - 1;
  while (up < t.groups || down >= 0) {
    if (up < t.groups) {
      const int gap = t.g[up * 8] - c.g;  // the group's nearest green
      if (gap * gap > (best >> 8)) up = t.groups;
      else best = std::min(best, GroupBest(t, up++, cb, cg, cr));
    }
    if (down >= 0) {
      const int gap = c.g - t.g[down * 8 + 7];
      if (gap * gap > (best >> 8)) down = -1;
      else best = std::min(best, GroupBest(t, down--, cb, cg, cr));
    }
  }
  return best;
}
#endif

}  // namespace

int NearestEntrySq(const TIEColorTriple* table, int k, TIEColorTriple c) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && k >= 8 && k <= ChannelTable::kMax) {
    thread_local ChannelTable cached;
    if (cached.k != k || std::memcmp(cached.copy, table, size_t(k) * sizeof(TIEColorTriple)) != 0)
      cached.Load(table, k);
    return NearestKeyAvx2(cached, c) & 0xFF;
  }
#endif
  return NearestEntryScalar(table, k, c);
}

double RefinePalette(const TColourHistogram& hist, TIEColorTriple* table, int k, int passes) {
  const std::vector<TIEColorTriple>& colours = hist.Colours();
  const std::vector<uint32_t>& counts = hist.Counts();
  if (k < 1 || colours.empty()) return 0;
  const size_t n = colours.size();
  std::vector<int> owner(n);
  std::vector<int> dist(n);
  double err = 0;
  uint64_t total = 0;
  for (uint32_t c : counts) total += c;

#if defined(__x86_64__) || defined(__i386__)
  const bool avx2 = __builtin_cpu_supports("avx2") && k >= 8 && k <= ChannelTable::kMax;
  std::unique_ptr<ChannelTable> channels(avx2 ? new ChannelTable : nullptr);
#endif
  for (int pass = 0; pass <= passes; ++pass) {
    err = 0;
#if defined(__x86_64__) || defined(__i386__)
    if (channels) {
      channels->Load(table, k);
      for (size_t i = 0; i < n; ++i) {
        const int key = NearestKeyAvx2(*channels, colours[i]);
        owner[i] = key & 0xFF;
        dist[i] = key >> 8;
        err += double(dist[i]) * counts[i];
      }
    } else
#endif
    {
      SortedTable sorted(table, k);
      for (size_t i = 0; i < n; ++i) {
        owner[i] = sorted.Find(colours[i], dist[i]);
        err += double(dist[i]) * counts[i];
      }
    }
    err /= double(total) * 3;
    if (pass == passes) break;

    // Means of the colours each entry serves.
    const size_t entries = size_t(k);
    std::vector<uint64_t> sr(entries), sg(entries), sb(entries), w(entries);
    for (size_t i = 0; i < n; ++i) {
      const size_t o = size_t(owner[i]);
      sr[o] += uint64_t(colours[i].r) * counts[i];
      sg[o] += uint64_t(colours[i].g) * counts[i];
      sb[o] += uint64_t(colours[i].b) * counts[i];
      w[o] += counts[i];
    }
    bool moved = false;
    std::vector<int> idle;
    for (int e = 0; e < k; ++e) {
      if (w[size_t(e)] == 0) {
        idle.push_back(e);
        continue;
      }
      const uint64_t h = w[size_t(e)] / 2;
      const TIEColorTriple m{uint8_t((sb[size_t(e)] + h) / w[size_t(e)]), uint8_t((sg[size_t(e)] + h) / w[size_t(e)]),
                             uint8_t((sr[size_t(e)] + h) / w[size_t(e)])};
      if (!(m == table[e])) moved = true;
      table[e] = m;
    }
    // Idle entries take the worst-served colours.
    if (!idle.empty()) {
      std::vector<size_t> worst(n);
      std::iota(worst.begin(), worst.end(), size_t(0));
      const size_t take = std::min(idle.size(), n);
      std::partial_sort(worst.begin(), worst.begin() + long(take), worst.end(), [&](size_t a, size_t b) {
        const double ea = double(dist[a]) * counts[a], eb = double(dist[b]) * counts[b];
        return ea != eb ? ea > eb : a < b;
      });
      for (size_t j = 0; j < take; ++j) {
        if (dist[worst[j]] == 0) break;
        table[idle[j]] = colours[worst[j]];
        moved = true;
      }
    }
    if (!moved) break;
  }
  return err;
}

std::vector<TIEColorTriple> PaletteOfSample(const TColourHistogram& hist, const std::vector<TIEColorTriple>& sample,
                                            int k, int passes) {
  k = std::clamp(k, 1, 256);
  if (hist.Distinct() == 0 || sample.empty()) return {};
  if (int(hist.Distinct()) <= k) return hist.Colours();
  // The quantizer takes a picture: the sample laid out in rows of 256.
  const int mw = 256, mh = int((sample.size() + mw - 1) / mw);
  TIEBitmap mosaic;
  mosaic.AllocatePixels(mw, mh, ie24bgr);
  for (int y = 0; y < mh; ++y) {
    uint8_t* p = mosaic.RowPointer(y);
    for (int x = 0; x < mw; ++x) {
      const TIEColorTriple c = sample[std::min(sample.size() - 1, size_t(y) * mw + size_t(x))];
      p[x * 3] = c.b, p[x * 3 + 1] = c.g, p[x * 3 + 2] = c.r;
    }
  }
  std::vector<TIEColorTriple> table(256);
  { TIEQuantizer q(mosaic, table.data(), k, -1); }
  RefinePalette(hist, table.data(), k, std::max(passes, 4));
  table.resize(size_t(k));
  return table;
}

}  // namespace tavrelo
