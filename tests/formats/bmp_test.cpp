#include "formats/bmp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "formats/oracle.h"
#include "image/settings.h"

namespace tavrelo {
namespace {

using testing::CorpusDir;
using testing::RgbaImage;

struct Loaded {
  TIEBitmap bmp;
  TIOParamsVals params;
  bool aborted = false;
};

void LoadBytes(const std::vector<uint8_t>& bytes, Loaded& out, bool native = false, bool noFileHeader = false) {
  TIEMemoryStream s(bytes);
  out.params.NativePixelFormat = native;
  TProgressRec progress;
  progress.Aborting = &out.aborted;
  BMPReadStream(s, out.bmp, out.params, progress, 0, noFileHeader, false);
}

void LoadFile(const std::string& path, Loaded& out, bool native = false) {
  LoadBytes(ReadWholeFile(path), out, native);
}

std::string BmpDir() { return CorpusDir() + "/image-rs/images/bmp/images"; }
std::string Name(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Number of bits of a contiguous mask.
int MaskBits(uint32_t m) {
  int n = 0;
  for (; m; m >>= 1) n += int(m & 1);
  return n;
}

// Every file of the bmp suite against its reference picture (or Pillow's decode
// where the suite has none). The reader keeps a few rules of its own, and the
// files where they show are checked for exactly that difference.
TEST(BmpConformance, SuiteMatchesReferenceDecodes) {
  auto files = testing::ListFiles(BmpDir(), {".bmp"}, true);
  ASSERT_GT(files.size(), 50u);
  std::vector<std::string> refs, noRef;
  for (const auto& f : files) {
    const std::string ref = CorpusDir() + "/image-rs/reference/bmp/images/" + Name(f) + ".png";
    if (std::filesystem::exists(ref)) refs.push_back(ref);
    else noRef.push_back(f);
  }
  std::vector<std::string> all = refs;
  all.insert(all.end(), noRef.begin(), noRef.end());
  auto decoded = testing::PillowDecodeMany(all);

  // 32-bit files whose masks are not blue, green, red in bytes 0..2: the reader
  // takes bytes 0..2 as they are, without consulting masks.
  // 16-bit masks are assumed to be packed red above green above blue.
  const std::set<std::string> maskIgnored = {"rgb32bf.bmp", "rgb32-111110.bmp", "rgba32abf.bmp",
                                              "V3_X8_R8_G8_B8.bmp", "V3_X8_R8_G8_B8_Top_Down.bmp",
                                              "rgba16-1924.bmp", "rgba32.bmp", "rgba32-61754.bmp"};
  // Bit counts other than 1, 4, 8, 16, 24, 32 load without their pixels (black).
  const std::set<std::string> notDecoded = {"pal2.bmp", "pal2color.bmp"};
  // Malformed run-length data that other decoders read in their own way: it
  // must load without failing.
  const std::set<std::string> ownReading = {"badrle.bmp"};
  // Data the reader does not decode (RLE24, a truncated file): a clean failure.
  const std::set<std::string> mustFail = {"rgb24rle24.bmp"};

  int compared = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    const std::string name = Name(f);
    Loaded ld;
    LoadFile(f, ld);
    if (mustFail.count(name)) {
      EXPECT_TRUE(ld.aborted);
      continue;
    }
    const std::string refPath = CorpusDir() + "/image-rs/reference/bmp/images/" + name + ".png";
    auto it = decoded.find(std::filesystem::exists(refPath) ? refPath : f);
    if (it == decoded.end()) continue;  // neither a reference nor Pillow: only "no crash" applies
    const RgbaImage& ref = it->second;
    if (ld.aborted) {
      ADD_FAILURE() << "aborted";
      continue;
    }
    ++compared;
    RgbaImage ours = testing::ToRgba(ld.bmp);
    ASSERT_EQ(ours.width, ref.width);
    ASSERT_EQ(ours.height, ref.height);
    const int diff = testing::MaxDiff(ours, ref, false);
    if (ownReading.count(name)) continue;
    if (notDecoded.count(name)) {
      for (size_t i = 0; i < ours.rgba.size(); i += 4) ASSERT_EQ(ours.rgba[i] | ours.rgba[i + 1] | ours.rgba[i + 2], 0);
      EXPECT_GT(diff, 0);
      continue;
    }
    if (maskIgnored.count(name)) {
      EXPECT_GT(diff, 0) << "expected the mask-free reading to differ";
      continue;
    }
    if (ld.params.BitsPerSample == 1 && ld.params.FilePaletteCount == 2) {
      // Bits are kept as stored (white/black palettes inverted): the reference
      // colour of each pixel must be the palette entry of the stored bit.
      const auto& pal = ld.params.FilePalette;
      const bool inverted = pal[0] == TIEColorTriple{255, 255, 255} && pal[1] == TIEColorTriple{0, 0, 0};
      for (size_t i = 0; i < ours.rgba.size(); i += 4) {
        const int bit = (ours.rgba[i] == 255) != inverted;
        const TIEColorTriple want = pal[size_t(bit)];
        ASSERT_EQ(ref.rgba[i], want.r) << "pixel " << i / 4;
        ASSERT_EQ(ref.rgba[i + 1], want.g);
        ASSERT_EQ(ref.rgba[i + 2], want.b);
      }
      continue;
    }
    if (ld.params.BitsPerSample == 5) {
      // 16-bit samples are shifted into the top bits, not rescaled: each channel
      // equals the reference's top bits.
      std::vector<uint8_t> bytes = ReadWholeFile(f);
      uint32_t m[3] = {0x7C00, 0x03E0, 0x001F};
      const uint32_t hs = bytes[14] | (bytes[15] << 8);
      const uint32_t comp = bytes[30] | (bytes[31] << 8);
      if (comp == 3) {
        const size_t at = hs >= 52 ? 14 + 40 : 14 + hs;
        for (int c = 0; c < 3; ++c) std::memcpy(&m[c], &bytes[at + 4 * size_t(c)], 4);
      }
      for (size_t i = 0; i < ours.rgba.size(); i += 4) {
        if (ref.rgba[i + 3] != 255) continue;
        for (int c = 0; c < 3; ++c) {
          const int n = std::min(8, MaskBits(m[c]));
          const uint8_t top = uint8_t(0xFF00 >> n);
          ASSERT_EQ(ours.rgba[i + size_t(c)] & top, ref.rgba[i + size_t(c)] & top) << "pixel " << i / 4 << " ch " << c;
        }
      }
      continue;
    }
    EXPECT_EQ(diff, 0);
  }
  EXPECT_GT(compared, 50);
}

}  // namespace
}  // namespace tavrelo
