// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/ico.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/bmp.h"
#include "formats/png.h"
#include "formats/write_fit.h"
#include "image/byte_order.h"
#include "image/limits.h"
#include "image/quantizer.h"
#include "image/settings.h"
#include "proc/resample.h"

namespace tavrelo {

namespace {

// The header is three little-endian 16-bit words: a reserved word that must be 0, the type (1 or
// 2) and the number of directory entries.
constexpr int kHeaderSize = 6;
// Each entry: width, height and colour count bytes, byte 3, 16-bit words at 4 and 6, then the data
// size at 8 and the offset at 12.
constexpr int kEntrySize = 16;
// The bitmap header bytes read for a non-PNG entry; the fields used run up to byte 36, and a
// header that claims fewer bytes is rejected.
constexpr int kInfoSize = 40;
// Largest bitmap header we step over (the biggest defined one has 124 bytes).
constexpr uint32_t kMaxInfoSize = 4096;
// Directory entries recorded in ICO_EntrySizes / ICO_EntryBits.
constexpr int kRecorded = 16;
// From this side on, a bitmap header that disagrees with its directory entry is
// not believed.
constexpr int64_t kTrustedSide = 2048;
// Largest side written: ICOFittingSize scales down to it, and ICOWriteStream rejects any requested
// size above it.
constexpr int kMaxIconSide = 256;
// Most images a directory may list: real icons hold a few dozen, and a small
// file listing thousands of entries of one image costs their reads.
constexpr int kMaxImages = 256;

// Icons and cursors share one layout; the kind decides whether words 4 and 6 are a bit count or a
// hot spot, which back colour fills masked pixels and whether a "BM" file is accepted.
enum class Kind { Icon, Cursor };

// One directory entry, with its fields as raw as the file holds them.
struct Entry {
  int width = 0, height = 0;  // as stored; 0 stands for 256
  int colours = 0;
  // For icons field6 is the bit count, which is why ReadEntry and RecordEntries fall back to it
  // only for icons.
  int field4 = 0, field6 = 0;  // planes and bit count of icons, hot spot of cursors
  // offset is counted from Directory::start, not from the start of the stream.
  uint32_t size = 0, offset = 0;
};

// The parsed header; when bitmapFile is set, entries stays empty and the stream is read as a
// bitmap from start.
struct Directory {
  int64_t start = 0;        // stream position of the header
  bool bitmapFile = false;  // "BM": a bitmap file under an icon's name
  std::vector<Entry> entries;
};

// Gives the zero-based names used in failure texts, so "image 0" is the first entry.
std::string ImageName(int index) { return "image " + std::to_string(index); }

// Bit count that holds `colours` colours (log2 rounded up).
int BitsForColours(int colours) {
  // Smallest n with 2^n >= colours: 16 gives 4, 255 and 256 give 8, 2 gives 1, and 0 or 1 give 0.
  int bits = 0;
  while ((1 << bits) < colours) ++bits;
  return bits;
}

// Reads the header and the directory. allowBitmap: a "BM" file is accepted
// (icons only).
bool ReadDirectory(TIEStream& s, Directory& dir, const TProgressRec& pr, bool allowBitmap) {
  // Offsets in the directory are relative to this position, so an icon that starts inside a larger
  // stream still resolves.
  dir.start = s.Position();
  uint8_t h[kHeaderSize];
  if (s.Read(h, kHeaderSize) != kHeaderSize) {
    pr.Fail(TIEFailure::Truncated, "header");
    return false;
  }
  // Checked before the header rules, since a bitmap file's first bytes never form a valid icon
  // header; it returns with no entries.
  if (allowBitmap && h[0] == 'B' && h[1] == 'M') {
    dir.bitmapFile = true;
    return true;
  }
  // Either type is accepted whichever kind is being read.
  const int type = GetLE16(h + 2);
  if (GetLE16(h) != 0 || (type != 1 && type != 2)) {
    pr.Fail(TIEFailure::BadHeader, "not an icon or cursor header");
    return false;
  }
  // The count is capped before anything is allocated; a 16-bit count could otherwise ask for up to
  // 65535 entry reads.
  const int count = GetLE16(h + 4);
  if (count > kMaxImages) {
    IEFailTooComplex(pr, std::to_string(count) + " images; at most " + std::to_string(kMaxImages));
    return false;
  }
  // Example: 3 entries need 6 + 3 * 16 = 54 bytes from the header on; the check fails early with
  // both numbers instead of a short read.
  const int64_t need = kHeaderSize + int64_t(kEntrySize) * count;
  const int64_t have = s.Size() - dir.start;
  if (have < need) {
    pr.Fail(TIEFailure::Truncated, "a directory of " + std::to_string(count) + " entries needs " +
                                       std::to_string(need) + " bytes, the file has " + std::to_string(have));
    return false;
  }
  // At most 256 * 16 = 4096 bytes, thanks to the cap above.
  std::vector<uint8_t> raw(size_t(kEntrySize) * size_t(count));
  // A zero count skips the read and returns an empty directory; callers report "the file holds no
  // images" themselves.
  if (count > 0 && s.Read(raw.data(), int64_t(raw.size())) != int64_t(raw.size())) {
    pr.Fail(TIEFailure::Truncated, "directory");
    return false;
  }
  // Entries are kept in directory order; nothing here checks sizes or offsets, which ReadEntry
  // does for the one entry it reads.
  dir.entries.resize(size_t(count));
  for (int i = 0; i < count; ++i) {
    const uint8_t* p = raw.data() + size_t(i) * kEntrySize;
    Entry& e = dir.entries[size_t(i)];
    e.width = p[0];
    e.height = p[1];
    e.colours = p[2];
    e.field4 = GetLE16(p + 4);
    e.field6 = GetLE16(p + 6);
    e.size = GetLE32(p + 8);
    e.offset = GetLE32(p + 12);
  }
  return true;
}

// The directory as the record shows it: sizes (256 for a stored 0) and bit
// counts of the first entries, the rest cleared.
void RecordEntries(const Directory& dir, TIOParamsVals& params) {
  // All slots are cleared first, so a file with fewer entries leaves nothing from an earlier read
  // in the record.
  params.ICO_EntrySizes.fill({0, 0});
  params.ICO_EntryBits.fill(0);
  // Only the first kRecorded (16) entries fit the record's fixed arrays; the rest are not shown.
  const int n = std::min<int>(kRecorded, int(dir.entries.size()));
  for (int i = 0; i < n; ++i) {
    const Entry& e = dir.entries[size_t(i)];
    // A stored 0 means a side of 256.
    params.ICO_EntrySizes[size_t(i)] = {e.width ? e.width : 256, e.height ? e.height : 256};
    // Bit count: the entry's own word when set, else one derived from its colour count (16 gives
    // 4), else 24 when both are zero.
    params.ICO_EntryBits[size_t(i)] = e.field6 ? e.field6 : e.colours ? BitsForColours(e.colours) : 24;
  }
}

// Converts pixels per metre to dots per inch: 3780 / 100 * 2.54 = 96.01, rounded to 96.
int DpiOf(int32_t pixelsPerMetre, int fallback) {
  const double dpi = std::nearbyint(double(pixelsPerMetre) / 100.0 * 2.54);
  // Zero, negative or tiny values (below 0.5 dpi after rounding) give the fallback; huge ones are
  // capped at a million.
  return dpi < 1 ? fallback : int(std::min(dpi, 1e6));
}

// An entry stored as PNG, decoded by the PNG reader.
void ReadPNGEntry(TIEStream& s, int64_t at, int index, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& pr,
                  bool paramsOnly, TIEMask* mask) {
  // Enough for the PNG signature (8), the first chunk's length (4), its type "IHDR" at 12 and the
  // big-endian width and height at 16 and 20.
  uint8_t head[24];
  s.SetPosition(at);
  // The size is checked from IHDR before decoding, only for a full read and only when the first
  // chunk really is IHDR; otherwise the PNG reader meets the data on its own.
  if (s.Read(head, 24) == 24 && std::memcmp(head + 12, "IHDR", 4) == 0 && !paramsOnly &&
      !IECheckImageSize(GetBE32(head + 16), GetBE32(head + 20), pr))
    return;
  // Rewound so the PNG reader starts at the signature.
  s.SetPosition(at);
  ReadPNGStream(s, bitmap, params, false, mask, paramsOnly, pr);
  // A failed PNG decode gets a second failure naming which entry it was.
  if (pr.Aborted()) {
    pr.Fail(TIEFailure::BadData, "PNG data of " + ImageName(index));
    return;
  }
  // The PNG reader keeps 1-bit images as black and white bits; an icon shows
  // them in their two palette colours.
  if (paramsOnly || bitmap.PixelType() != ie1bw || params.FilePaletteCount == 0) return;
  // Unused slots stay black, so a one-entry palette pairs its colour with black.
  TIEColorTriple two[2] = {{0, 0, 0}, {0, 0, 0}};
  for (int i = 0; i < 2 && i < params.FilePaletteCount; ++i) two[i] = params.FilePalette[size_t(i)];
  // A black-then-white palette is exactly what ie1bw already shows, so the bits are kept as they
  // are.
  if (two[0] == TIEColorTriple{0, 0, 0} && two[1] == TIEColorTriple{255, 255, 255}) return;
  // The bits are copied aside because the bitmap is reallocated as 24-bit below.
  TIEBitmap bits;
  bits.CopyFrom(bitmap);
  bitmap.AllocatePixels(bits.Width(), bits.Height(), ie24bgr);
  for (int y = 0; y < bits.Height(); ++y) {
    const uint8_t* b = bits.RowPointer(y);
    uint8_t* d = bitmap.RowPointer(y);
    for (int x = 0; x < bits.Width(); ++x) {
      // Bits are most significant first: x = 10 reads byte 1, shifted right by 7 - 2 = 5.
      const TIEColorTriple c = two[(b[x >> 3] >> (7 - (x & 7))) & 1];
      // ie24bgr rows hold blue, green, red in that order.
      d[3 * x] = c.b;
      d[3 * x + 1] = c.g;
      d[3 * x + 2] = c.r;
    }
  }
}

// Reads entry `index` of the directory.
void ReadEntry(TIEStream& s, const Directory& dir, int index, Kind kind, TIEBitmap& bitmap, TIOParamsVals& params,
               TProgressRec& pr, bool paramsOnly, TIEMask* mask) {
  // Callers check index against the entry count before calling.
  const Entry& e = dir.entries[size_t(index)];
  const std::string name = ImageName(index);
  if (kind == Kind::Cursor) {
    // Cursors keep their hot spot in the two words that icons use for planes and bit count.
    params.CUR_HotSpotX = e.field4;
    params.CUR_HotSpotY = e.field6;
  }
  const int64_t fileEnd = s.Size();
  // at is an absolute stream position, while the failure texts below quote the offset as stored.
  const int64_t at = dir.start + e.offset;
  // Example: with 2 entries the directory ends at 6 + 32 = 38, so an offset below 38 would read
  // header bytes as image data.
  if (e.offset < kHeaderSize + kEntrySize * dir.entries.size()) {
    pr.Fail(TIEFailure::BadHeader, name + " starts at byte " + std::to_string(e.offset) + ", inside the directory");
    return;
  }
  if (at >= fileEnd) {
    pr.Fail(TIEFailure::Truncated, name + " starts at byte " + std::to_string(e.offset) + ", past the end of the file");
    return;
  }

  s.SetPosition(at);
  // Zero-filled so a short read leaves defined bytes; the PNG test below needs only 8 of them.
  uint8_t ih[kInfoSize] = {};
  const int64_t got = s.Read(ih, kInfoSize);
  static const uint8_t kPNG[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // A PNG entry is recognised by its signature alone, before the 40-byte bitmap header is
  // demanded, so a PNG shorter than 40 bytes still reaches the PNG reader.
  if (got >= 8 && std::memcmp(ih, kPNG, 8) == 0) {
    ReadPNGEntry(s, at, index, bitmap, params, pr, paramsOnly, mask);
    return;
  }
  if (got < kInfoSize) {
    pr.Fail(TIEFailure::Truncated, "bitmap header of " + name);
    return;
  }
  // The header's own size both bounds what is accepted and tells where the colour table starts, so
  // longer headers are stepped over.
  const uint32_t infoSize = GetLE32(ih);
  if (infoSize < kInfoSize || infoSize > kMaxInfoSize) {
    pr.Fail(TIEFailure::BadHeader, "bitmap header of " + std::to_string(infoSize) + " bytes in " + name);
    return;
  }
  // Signed: a negative height (top-down rows) makes h negative and is rejected below.
  const int64_t infoWidth = GetSignedLE32(ih + 4), infoHeight = GetSignedLE32(ih + 8);
  const uint32_t compression = GetLE32(ih + 16);
  int bits = GetLE16(ih + 14);
  // A zero bit count in the header falls back to the icon entry's bit count, then to one derived
  // from the entry's colours; a cursor's field6 is a hot spot and is skipped.
  if (bits == 0 && kind == Kind::Icon) bits = e.field6;
  if (bits == 0 && e.colours) bits = BitsForColours(e.colours);
  if (bits == 0) {
    pr.Fail(TIEFailure::BadHeader, name + " states no bit count");
    return;
  }
  // Only these depths have a pixel path below; 16-bit and others fail as unsupported.
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) {
    pr.Fail(TIEFailure::Unsupported, std::to_string(bits) + " bits per pixel in " + name);
    return;
  }
  // Only uncompressed rows are handled; a non-PNG entry with compression fails here.
  if (compression != 0) {
    pr.Fail(TIEFailure::Unsupported, "compression " + std::to_string(compression) + " in " + name);
    return;
  }
  // The bitmap header holds the colour rows and the AND rows, one above the other.
  const int64_t w = infoWidth, h = infoHeight / 2;
  // The header height covers colour and AND rows, so it is halved; a stored height of 1 gives h =
  // 0 and fails.
  if (w <= 0 || h <= 0) {
    pr.Fail(TIEFailure::BadHeader,
            "bitmap of " + std::to_string(infoWidth) + "x" + std::to_string(infoHeight) + " in " + name);
    return;
  }
  // A directory side of 0 agrees with any header side, not only 256.
  const bool agrees = (e.width == 0 || e.width == w) && (e.height == 0 || e.height == h);
  // Below 2048 a disagreement is allowed and the header wins: a 32x32 entry whose header says
  // 48x48 reads as 48x48.
  if (!agrees && (w >= kTrustedSide || h >= kTrustedSide)) {
    pr.Fail(TIEFailure::BadHeader, "the directory says " + std::to_string(e.width) + "x" + std::to_string(e.height) +
                                       ", the bitmap header of " + name + " " + std::to_string(w) + "x" +
                                       std::to_string(h));
    return;
  }

  // The record describes the image as the file stores it; 24 bits become 3 samples of 8, 32 bits 4
  // samples.
  params.PixelWidth = int(w);
  params.PixelHeight = int(h);
  params.SetResolutionX(DpiOf(GetSignedLE32(ih + 24), DefaultResolutionX));
  params.SetResolutionY(DpiOf(GetSignedLE32(ih + 28), DefaultResolutionY));
  params.BitsPerSample = bits <= 8 ? bits : 8;
  params.SamplesPerPixel = bits <= 8 ? 1 : bits / 8;

  // Colour table: the count the bitmap header states, else (cursors) the
  // entry's, else all 2^bits.
  int colours = 0;
  // Only depths up to 8 carry a colour table; 24 and 32 bits leave colours at 0.
  if (bits <= 8) {
    const uint32_t full = 1u << bits;
    const uint32_t stated = GetLE32(ih + 32);
    // A stored 255 is taken as 256, since the byte cannot hold 256.
    const uint32_t entryCount = e.colours == 255 ? 256u : uint32_t(e.colours);
    // Example: a 4-bit cursor whose header states 0 and whose entry says 16 uses 16; a stated
    // count above 2^bits is ignored in favour of the full table.
    if (stated > 0 && stated <= full) colours = int(stated);
    else if (kind == Kind::Cursor && entryCount > 0 && entryCount <= full) colours = int(entryCount);
    else colours = int(full);
  }
  // Sized for the largest table so any count up to 256 fits; pixel indices past colours are turned
  // black below rather than read from here.
  std::vector<TIEColorTriple> palette(256, TIEColorTriple{0, 0, 0});
  const int64_t paletteAt = at + infoSize;
  // The bound is checked against the stream size before reading, so a table running past the end
  // fails as truncated.
  if (colours > 0) {
    std::vector<uint8_t> raw(size_t(colours) * 4);
    s.SetPosition(paletteAt);
    if (paletteAt + int64_t(raw.size()) > fileEnd || s.Read(raw.data(), int64_t(raw.size())) != int64_t(raw.size())) {
      pr.Fail(TIEFailure::Truncated, "colour table of " + name);
      return;
    }
    // Table entries are blue, green, red and a padding byte; the triple is filled in the same
    // order as the 24-bit pixels below.
    for (int i = 0; i < colours; ++i) palette[size_t(i)] = {raw[4 * i], raw[4 * i + 1], raw[4 * i + 2]};
  }
  // A null palette with count 0 for 24- and 32-bit entries.
  params.SetFilePalette(colours ? palette.data() : nullptr, colours);
  // A parameters-only read stops here, before the size check and any pixel data.
  if (paramsOnly) return;

  if (!IECheckImageSize(w, h, pr)) return;
  // Rows are padded to 4 bytes: 5 pixels at 4 bits need 20 bits, so 4 bytes; 3 pixels at 24 bits
  // need 72 bits, so 12 bytes; the AND row of 5 pixels is also 4 bytes.
  const int64_t xorRow = (w * bits + 31) / 32 * 4, andRow = (w + 31) / 32 * 4;
  const int64_t xorAt = paletteAt + 4 * int64_t(colours);
  // The colour rows must be whole; only the AND rows after them may be cut short.
  const int64_t colourEnd = xorAt + xorRow * h;
  if (colourEnd > fileEnd) {
    pr.Fail(TIEFailure::Truncated, name + " needs " + std::to_string(colourEnd - at) + " bytes, the file holds " +
                                       std::to_string(fileEnd - at) + " from its start");
    return;
  }
  std::vector<uint8_t> xorData(size_t(xorRow * h));
  s.SetPosition(xorAt);
  // The stream is already at xorAt, so the AND rows read below follow straight on from here.
  if (s.Read(xorData.data(), int64_t(xorData.size())) != int64_t(xorData.size())) {
    pr.Fail(TIEFailure::Truncated, "colour rows of " + name);
    return;
  }
  // AND rows: whatever of them the file holds; missing rows are opaque. 32-bit
  // images carry their transparency in their alpha bytes instead. (The size in
  // the directory is not trusted: writers get it wrong.)
  std::vector<uint8_t> andData;
  // 32-bit entries read no AND rows; andData stays empty and the alpha bytes give the mask.
  if (bits != 32) {
    // Zero bits mean opaque, so rows the file does not hold read as fully shown.
    andData.assign(size_t(andRow * h), 0);
    // Rows are bottom-up, so a file cut inside the AND rows keeps the mask of the bottom rows and
    // loses that of the top ones.
    const int64_t present = std::clamp<int64_t>(fileEnd - colourEnd, 0, andRow * h);
    if (present > 0 && s.Read(andData.data(), present) != present) {
      pr.Fail(TIEFailure::Truncated, "AND rows of " + name);
      return;
    }
  }

  // Only a two-entry black-then-white table keeps the 1-bit form; any other palette, even for
  // 1-bit data, is expanded to 24 bits.
  const bool blackWhite =
      bits == 1 && colours == 2 && palette[0] == TIEColorTriple{0, 0, 0} && palette[1] == TIEColorTriple{255, 255, 255};
  if (!bitmap.AllocatePixels(int(w), int(h), blackWhite ? ie1bw : ie24bgr)) {
    pr.Fail(TIEFailure::TooLarge, "cannot allocate the bitmap");
    return;
  }
  // The mask starts fully opaque and only AND-masked pixels (or 32-bit alpha) lower it.
  if (mask) {
    mask->AllocateBits(int(w), int(h), 8);
    mask->Fill(255);
  }
  // Masked pixels take the record's back colour, chosen by kind.
  const TIEColorTriple back = kind == Kind::Icon ? params.ICO_BackColour : params.CUR_BackColour;
  const bool backIsWhite = back == TIEColorTriple{255, 255, 255};
  const int wi = int(w), hi = int(h);
  // Progress runs from 0 to 100 over the rows; Report(y + 1) below reaches 100 at the last one.
  pr.per1 = 100.0 / hi;
  for (int y = 0; y < hi; ++y) {
    if (pr.Aborted()) return;
    // Output row y comes from stored row hi - 1 - y, because rows are kept bottom-up.
    const int stored = hi - 1 - y;  // rows are kept bottom-up
    const uint8_t* x8 = xorData.data() + size_t(stored) * size_t(xorRow);
    const uint8_t* a8 = andData.empty() ? nullptr : andData.data() + size_t(stored) * size_t(andRow);
    // Only called when a8 is set: the 32-bit branch, the only one with no AND rows, never calls
    // it.
    auto masked = [a8](int x) { return (a8[x >> 3] >> (7 - (x & 7))) & 1; };
    uint8_t* d = bitmap.RowPointer(y);
    uint8_t* m = mask ? mask->ScanLine(y) : nullptr;
    if (blackWhite) {
      // The packed 1-bit colour row is taken as it is, since its layout matches ie1bw.
      const int n = (wi + 7) / 8;
      std::memcpy(d, x8, size_t(n));
      // Clears the padding bits past the width: for 10 pixels the last byte is ANDed with 0xFF <<
      // 6 = 0xC0, keeping its two real pixels.
      if (wi % 8) d[n - 1] &= uint8_t(0xFF << (8 - wi % 8));
      for (int x = 0; x < wi; ++x) {
        if (!masked(x)) continue;
        if (m) m[x] = 0;
        // With a white back colour a masked bit is inverted; with any other back colour it keeps
        // its stored value and only the mask marks it.
        if (backIsWhite) d[x >> 3] ^= uint8_t(0x80 >> (x & 7));
      }
    } else if (bits == 32) {
      for (int x = 0; x < wi; ++x) {
        // The first three bytes of each 4-byte pixel are already in blue, green, red order; the
        // fourth is its alpha.
        std::memcpy(d + 3 * x, x8 + 4 * x, 3);
        if (m) m[x] = x8[4 * x + 3];
      }
    } else {
      for (int x = 0; x < wi; ++x) {
        TIEColorTriple c;
        if (bits == 24) {
          c = {x8[3 * x], x8[3 * x + 1], x8[3 * x + 2]};
        } else {
          // 4-bit pixels take the high nibble first: x = 0 is byte 0 >> 4, x = 1 is byte 0 & 15.
          const int index = bits == 8   ? x8[x]
                            : bits == 4 ? ((x & 1) ? x8[x >> 1] & 15 : x8[x >> 1] >> 4)
                                        : (x8[x >> 3] >> (7 - (x & 7))) & 1;
          // An index past the table the file gives shows black.
          c = index < colours ? palette[size_t(index)] : TIEColorTriple{0, 0, 0};
        }
        // AND-masked pixels are replaced by the back colour whatever their stored colour.
        if (masked(x)) {
          c = back;
          if (m) m[x] = 0;
        }
        d[3 * x] = c.b;
        d[3 * x + 1] = c.g;
        d[3 * x + 2] = c.r;
      }
    }
    // Called even when nothing is drawn elsewhere, so aborts set by the progress record are seen
    // at the next row's check.
    pr.Report(y + 1);
  }
}

// A bitmap file under an icon's name.
void ReadBitmapFile(TIEStream& s, const Directory& dir, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& pr,
                    bool paramsOnly) {
  // Reads from the directory start, as the header bytes there belong to the bitmap file itself.
  s.SetPosition(dir.start);
  BMPReadStream(s, bitmap, params, pr, s.Size() - dir.start, false, paramsOnly);
  // A failed bitmap read gets a second failure saying it was a bitmap file.
  if (pr.Aborted()) pr.Fail(TIEFailure::BadData, "bitmap file");
}

// Single-image read: directory, then the entry chosen by the kind's index in the record.
void ReadOne(Kind kind, TIEStream& s, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& pr, bool paramsOnly,
             TIEMask* mask) {
  Directory dir;
  // Only icons accept a "BM" file.
  if (!ReadDirectory(s, dir, pr, kind == Kind::Icon)) return;
  if (dir.bitmapFile) {
    ReadBitmapFile(s, dir, bitmap, params, pr, paramsOnly);
    return;
  }
  if (dir.entries.empty()) {
    pr.Fail(TIEFailure::BadHeader, "the file holds no images");
    return;
  }
  // Only icons record the directory in the record; cursors have no such fields.
  if (kind == Kind::Icon) RecordEntries(dir, params);
  const int index = kind == Kind::Icon ? params.ICO_IconIndex : params.CUR_CursorIndex;
  // An index outside the file reads nothing, and that is no failure.
  if (index < 0 || index >= int(dir.entries.size())) return;
  // mask and paramsOnly are passed on unchanged; for a parameters-only read ReadEntry stops before
  // touching bitmap or mask.
  ReadEntry(s, dir, index, kind, bitmap, params, pr, paramsOnly, mask);
}

// True when every mask byte is 255, so Read can leave such images without an alpha plane.
bool MaskIsOpaque(TIEMask& mask) {
  for (int y = 0; y < mask.Height(); ++y) {
    const uint8_t* m = mask.ScanLine(y);
    for (int x = 0; x < mask.Width(); ++x)
      if (m[x] != 255) return false;
  }
  return true;
}

// Every image of an icon or cursor file, one after the other.
class TIconSequence final : public TIEImageSequence {
 public:
  // Takes ownership of the stream and of the directory OpenImages already read, so the header is
  // not parsed again per image.
  TIconSequence(std::unique_ptr<TIEStream> stream, Kind kind, int code, Directory dir)
      : stream_(std::move(stream)), kind_(kind), code_(code), dir_(std::move(dir)) {}

  // A bitmap file is one image.
  int Count() override { return dir_.bitmapFile ? 1 : int(dir_.entries.size()); }

  bool Layout(int index, TIEFrameInfo& info) override {
    if (index < 0 || index >= Count()) return false;
    // For a bitmap file the directory holds no sizes, so info is left as the caller passed it.
    if (!dir_.bitmapFile) {
      const Entry& e = dir_.entries[size_t(index)];
      info.Width = e.width == 0 ? 256 : e.width;
      info.Height = e.height == 0 ? 256 : e.height;
    }
    return true;
  }

  // The directory lists every image with where its data lies: a file cut short
  // loses the images whose data runs past its end.
  TIEEarlyEnd EarlyEnd() override {
    TIEEarlyEnd end;
    // FirstLost = Count() means no image is lost.
    end.FirstLost = Count();
    if (dir_.bitmapFile) return end;
    const int64_t size = stream_->Size();
    // Entries are checked in directory order, so the first listed entry that overruns the stream
    // is reported, not the one with the lowest offset.
    for (size_t i = 0; i < dir_.entries.size(); ++i) {
      const Entry& e = dir_.entries[i];
      // Unlike ReadEntry, this check goes by the size stored in the directory.
      if (dir_.start + int64_t(e.offset) + int64_t(e.size) > size) {
        end.Why.Reason = TIEFailure::Truncated;
        end.Why.Detail = "the file ends inside " + ImageName(int(i));
        end.FirstLost = int(i);
        break;
      }
    }
    return end;
  }

  bool Read(int index, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, TIEFrameInfo* info) override {
    // An out-of-range index is a failure here, unlike ReadOne, which reads nothing without
    // failing.
    if (index < 0 || index >= Count()) {
      progress.Fail(TIEFailure::NoSuchImage, ImageName(index) + " of " + std::to_string(Count()));
      return false;
    }
    // Drops the alpha plane of an earlier image so an opaque image read into the same bitmap shows
    // no stale transparency.
    bitmap.DropAlphaPlane();
    // A bitmap-file read never fills the mask, so it stays empty and no alpha is added.
    TIEMask mask;
    try {
      if (dir_.bitmapFile) {
        ReadBitmapFile(*stream_, dir_, bitmap, params, progress, false);
      } else {
        if (kind_ == Kind::Icon) {
          // The record shows the directory and the index read, as a single-image load would.
          RecordEntries(dir_, params);
          params.ICO_IconIndex = index;
        } else {
          params.CUR_CursorIndex = index;
        }
        ReadEntry(*stream_, dir_, index, kind_, bitmap, params, progress, false, &mask);
      }
      // The mask becomes the bitmap's alpha only after a read that did not abort and only when
      // something is transparent.
      if (!progress.Aborted() && !mask.IsEmpty() && bitmap.HasPixels() && !MaskIsOpaque(mask)) mask.CopyToAlpha(bitmap);
    } catch (const std::bad_alloc&) {
      IEFailOutOfMemory(progress);
    } catch (const std::exception& e) {
      progress.Fail(TIEFailure::BadData, e.what());
    }
    if (progress.Aborted()) return false;
    params.FileFormat = code_;
    // Icons and cursors carry no timing; -1 marks the delay as unset.
    if (info) info->DelayMs = -1;
    return true;
  }

 private:
  std::unique_ptr<TIEStream> stream_;
  Kind kind_;
  // The format code stored in FileFormat after each read, ICO's or CUR's.
  int code_;
  Directory dir_;
};

std::unique_ptr<TIEImageSequence> OpenImages(Kind kind, int code, std::unique_ptr<TIEStream> stream,
                                             TProgressRec& progress) {
  Directory dir;
  // The header is read once here; a file that fails it yields no sequence.
  if (!ReadDirectory(*stream, dir, progress, kind == Kind::Icon)) return nullptr;
  // A "BM" file has no entries but still counts as one image.
  if (!dir.bitmapFile && dir.entries.empty()) {
    progress.Fail(TIEFailure::BadHeader, "the file holds no images");
    return nullptr;
  }
  return std::make_unique<TIconSequence>(std::move(stream), kind, code, std::move(dir));
}

}  // namespace

// Reads the single icon image chosen by ICO_IconIndex.
void ICOReadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly,
                   TIEMask* mask) {
  ReadOne(Kind::Icon, stream, bitmap, params, progress, paramsOnly, mask);
}

// Reads the single cursor image chosen by CUR_CursorIndex, with its hot spot.
void CURReadStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly,
                   TIEMask* mask) {
  ReadOne(Kind::Cursor, stream, bitmap, params, progress, paramsOnly, mask);
}

// Peeks at the header and puts the stream back where it was, so a read can follow.
int ICOCountImages(TIEStream& stream) {
  const int64_t start = stream.Position();
  uint8_t h[kHeaderSize];
  const bool ok = stream.Read(h, kHeaderSize) == kHeaderSize;
  stream.SetPosition(start);
  // An unreadable header counts as no images.
  if (!ok) return 0;
  // A bitmap file counts as one image.
  if (h[0] == 'B' && h[1] == 'M') return 1;
  // Returns the stored count without checking the reserved word or type, or the cap ReadDirectory
  // applies.
  return GetLE16(h + 4);
}

// Validates the header and every directory entry, as a bitmap file under an icon's name does not
// pass here.
bool ICOProbe(TIEStream& stream) {
  const int64_t start = stream.Position();
  // 23 bytes is the smallest file that holds a header (6), one entry (16) and one data byte.
  if (stream.Size() - start < 23) return false;
  uint8_t h[kHeaderSize];
  if (stream.Read(h, kHeaderSize) != kHeaderSize) return false;
  const int type = GetLE16(h + 2), count = GetLE16(h + 4);
  // An empty directory does not count as an icon or cursor.
  if (GetLE16(h) != 0 || (type != 1 && type != 2) || count == 0) return false;
  for (int i = 0; i < count; ++i) {
    uint8_t e[kEntrySize];
    if (stream.Read(e, kEntrySize) != kEntrySize) return false;
    // The end of the directory read so far: 22 after the first entry, 38 after the second.
    const int64_t after = kHeaderSize + int64_t(kEntrySize) * (i + 1);
    // Each entry needs a zero byte 3, a nonzero data size and data that starts no earlier than the
    // end of the entries read so far.
    if (e[3] != 0 || GetLE32(e + 8) == 0 || int64_t(GetLE32(e + 12)) < after) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Writing

namespace {

// Bit count of one written image.
int EntryBits(const TIOParamsVals& params, int i) {
  // The entry's chosen bit count, else the record's depth: 8 bits by 3 samples gives 24; an
  // unsupported result such as 16 gives 24.
  int b = params.ICO_EntryBits[size_t(i)];
  if (b == 0) b = params.BitsPerSample * params.SamplesPerPixel;
  return (b == 1 || b == 4 || b == 8 || b == 24 || b == 32) ? b : 24;
}

// One image as a packed bitmap: bitmap header, colour table, colour rows, AND
// rows. `src` has the entry's size and is ie24bgr or ie1bw; its alpha plane (if
// any) gives the transparency.
std::vector<uint8_t> PackImage(TIEBitmap& src, int bits, const TIOParamsVals& params) {
  // The result is the byte block an entry's offset points to; PackImage writes no directory data.
  const int w = src.Width(), h = src.Height();
  TIEBitmap* alpha = src.HasAlphaPlane() ? src.AlphaPlane() : nullptr;
  // Without an alpha plane every pixel counts as opaque.
  auto alphaAt = [alpha](int x, int y) { return alpha ? alpha->RowPointer(y)[x] : uint8_t(255); };
  // Pixels that are see-through in the AND mask: fully transparent ones for
  // 32-bit images (their alpha says the rest), half or more for the others.
  auto clear = [&](int x, int y) { return bits == 32 ? alphaAt(x, y) == 0 : alphaAt(x, y) < 128; };
  // Stops at the first see-through pixel; only depths of 8 or less use the answer, to keep a table
  // slot free.
  bool anyClear = false;
  for (int y = 0; y < h && !anyClear; ++y)
    for (int x = 0; x < w && !anyClear; ++x) anyClear = clear(x, y);

  // Colour rows come from `pix` (1-bit for 1-bit images, else 24-bit).
  TIEBitmap work;
  // pix is the source unless the 1-bit path replaces it with a two-colour copy.
  TIEBitmap* pix = &src;
  // Starts black, so unused or unfilled slots write as black.
  std::vector<TIEColorTriple> table(256, TIEColorTriple{0, 0, 0});
  std::unique_ptr<TIEQuantizer> quant;
  int clearIndex = 0;
  // The two colours chosen for the 1-bit copy become table entries 0 and 1.
  if (bits == 1) {
    TIEColorTriple two[2];
    IEMakeTwoColourBitmap(src, work, two);
    table[0] = two[0];
    table[1] = two[1];
    pix = &work;
  } else if (bits <= 8) {
    // A see-through pixel shows what is behind it only over black: keep the last
    // entry black for them.
    const int k = (1 << bits) - (anyClear ? 1 : 0);
    // With see-through pixels the quantizer gets one colour fewer: 4 bits give 15 colours and slot
    // 15 is kept for them.
    quant = std::make_unique<TIEQuantizer>(src, table.data(), k);
    // Set even when nothing is see-through; it is only used for see-through pixels.
    clearIndex = (1 << bits) - 1;
    if (anyClear) table[size_t(clearIndex)] = {0, 0, 0};
  }
  // 2^bits table entries for palette depths, none for 24 and 32.
  const int colours = bits <= 8 ? 1 << bits : 0;
  // Rows padded to 4 bytes as in ReadEntry: a 10-pixel 4-bit row is 8 bytes and its AND row 4.
  const int xorRow = (w * bits + 31) / 32 * 4, andRow = (w + 31) / 32 * 4;
  // Zero-filled, so AND bits start opaque, 4-bit pixels can be ORed in and 24-bit see-through
  // pixels stay black.
  std::vector<uint8_t> out(size_t(kInfoSize + 4 * colours + (xorRow + andRow) * h), 0);
  uint8_t* ih = out.data();
  PutLE32(ih, kInfoSize);
  PutLE32(ih + 4, uint32_t(w));
  // The height is doubled because the colour rows and AND rows are stacked, as ReadEntry expects.
  PutLE32(ih + 8, uint32_t(2 * h));
  // One plane; the bit count follows at byte 14, the compression at 16 stays 0.
  PutLE16(ih + 12, 1);
  PutLE16(ih + 14, uint32_t(bits));
  // The pixel data size excludes the header and the colour table.
  PutLE32(ih + 20, uint32_t((xorRow + andRow) * h));
  PutLE32(ih + 24, uint32_t(IEPixelsPerMetreFromDpi(params.ResolutionX())));
  PutLE32(ih + 28, uint32_t(IEPixelsPerMetreFromDpi(params.ResolutionY())));
  // States the full table size, so a reader takes all 2^bits entries.
  PutLE32(ih + 32, uint32_t(colours));
  for (int i = 0; i < colours; ++i) {
    uint8_t* c = ih + kInfoSize + 4 * i;
    // Table entries are written blue, green, red; the fourth byte stays 0.
    c[0] = table[size_t(i)].b;
    c[1] = table[size_t(i)].g;
    c[2] = table[size_t(i)].r;
  }
  uint8_t* xorData = ih + kInfoSize + 4 * colours;
  uint8_t* andData = xorData + size_t(xorRow) * size_t(h);
  for (int y = 0; y < h; ++y) {
    // Output rows are stored bottom-up, mirroring the reader.
    const int stored = h - 1 - y;
    uint8_t* xr = xorData + size_t(stored) * size_t(xorRow);
    uint8_t* ar = andData + size_t(stored) * size_t(andRow);
    const uint8_t* s = pix->RowPointer(y);
    // The 1-bit row is copied packed; see-through pixels then get bit 0 cleared below.
    if (bits == 1) std::memcpy(xr, s, size_t((w + 7) / 8));
    for (int x = 0; x < w; ++x) {
      const bool see = clear(x, y);
      // A set AND bit marks a see-through pixel.
      if (see) ar[x >> 3] |= uint8_t(0x80 >> (x & 7));
      if (bits == 1) {
        // See-through 1-bit pixels take index 0.
        if (see) xr[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
      } else if (bits <= 8) {
        // See-through pixels take the black slot; a negative quantizer result is clamped to index
        // 0.
        const int index =
            see ? clearIndex : std::max(0, quant->RGBIndex(TIEColorTriple{s[3 * x], s[3 * x + 1], s[3 * x + 2]}));
        if (bits == 8) xr[x] = uint8_t(index);
        else xr[x >> 1] |= uint8_t((x & 1) ? (index & 15) : (index & 15) << 4);
      } else if (bits == 24) {
        // See-through 24-bit pixels stay black.
        if (!see) std::memcpy(xr + 3 * x, s + 3 * x, 3);
      } else {
        // 32-bit pixels keep their colour even when see-through, since their alpha byte carries
        // the transparency.
        std::memcpy(xr + 4 * x, s + 3 * x, 3);
        xr[4 * x + 3] = alphaAt(x, y);
      }
    }
  }
  return out;
}

}  // namespace

namespace {

// From this side on an entry is stored as a PNG image (as icon files since
// 256-pixel icons do), which is far smaller than a bitmap and its mask.
constexpr int kPNGEntrySide = 256;
// Images an icon file written from many pictures takes at most.
constexpr int kMaxWrittenImages = 256;

// One image of an icon being written: the picture to make it from and its size.
struct TIconEntry {
  // Not owned; it must live until WriteEntries has run.
  TIEBitmap* source = nullptr;
  // bits defaults to 32, which TIconWriter uses for every entry.
  int width = 0, height = 0, bits = 32;
};

// The largest size of w x h at most that keeps the picture's aspect.
void FitInside(int sw, int sh, int w, int h, int& fw, int& fh) {
  // Starts at the full box and shrinks the side that would overflow; equal aspects keep w x h.
  fw = w;
  fh = h;
  // Example: 400x200 into 256x256: 400 * 256 > 200 * 256, so fh = round(200 * 256 / 400) = 128 and
  // fw stays 256.
  if (int64_t(sw) * h > int64_t(sh) * w) fh = std::max(1, int(std::lround(double(sh) * w / sw)));
  else if (int64_t(sw) * h < int64_t(sh) * w) fw = std::max(1, int(std::lround(double(sw) * h / sh)));
}

// The picture of one entry: scaled into w x h keeping its aspect, centred on
// transparent padding where the aspects differ. ie24bgr or ie1bw, with an
// alpha plane whenever something is transparent.
void MakeEntryPicture(TIEBitmap& source, int w, int h, TIEBitmap& out) {
  int fw, fh;
  FitInside(source.Width(), source.Height(), w, h, fw, fh);
  TIEBitmap fitted;
  // Already the wanted size: copied without resampling.
  if (fw == source.Width() && fh == source.Height()) {
    fitted.CopyFrom(source);
  } else if (source.PixelType() == ie1bw) {
    // 1-bit pictures stay 1-bit and are resampled without a filter.
    fitted.AllocatePixels(fw, fh, ie1bw);
    ResampleInto(source, fitted, rfNone);
  } else {
    // Filtering greys the colour of fully transparent pixels: work on a copy.
    TIEBitmap copy;
    // ResampleInto reads from the copy, so source is left exactly as passed in.
    copy.CopyFrom(source);
    fitted.AllocatePixels(fw, fh, ie24bgr);
    ResampleInto(copy, fitted, rfFastLinear);
  }
  // Same aspect: no padding and no alpha plane added here.
  if (fw == w && fh == h) {
    out.CopyFrom(fitted);
    return;
  }
  // The padded picture is 24-bit even when the fitted one was 1-bit.
  if (fitted.PixelType() != ie24bgr) fitted.SetPixelType(ie24bgr);
  out.AllocatePixels(w, h, ie24bgr);
  // Padding is black and its alpha 0, so the bands around the fitted picture are fully
  // transparent.
  out.FillAll(0);
  TIEBitmap* alpha = out.AlphaPlane();
  alpha->FillAll(0);
  // Centred: for 256x128 in 256x256, left = 0 and top = 64.
  const int left = (w - fw) / 2, top = (h - fh) / 2;
  fitted.CopyAreaTo(out, 0, 0, left, top, fw, fh);
  // The fitted area's alpha is copied when it has one, else made fully opaque.
  for (int y = 0; y < fh; ++y) {
    uint8_t* a = alpha->RowPointer(top + y) + left;
    if (fitted.HasAlphaPlane()) std::memcpy(a, fitted.AlphaPlane()->RowPointer(y), size_t(fw));
    else std::memset(a, 255, size_t(fw));
  }
}

// A 32-bit entry of the PNG size, as PNG data.
std::vector<uint8_t> PackPNG(TIEBitmap& picture, const TIOParamsVals& params, TProgressRec& progress) {
  // A fresh record so none of the caller's other PNG settings reach the entry: only 8-bit RGBA and
  // the resolution.
  TIOParamsVals p;
  p.BitsPerSample = 8;
  p.SamplesPerPixel = 4;
  p.SetResolutionX(params.ResolutionX());
  p.SetResolutionY(params.ResolutionY());
  p.PNG_RowFilter = 3;
  // The highest zlib level, for the smallest entry.
  p.PNG_ZLevel = 9;
  TIEMask mask;
  TIEMask* maskArg = nullptr;
  // The alpha plane reaches the PNG writer as a mask.
  if (picture.HasAlphaPlane()) {
    mask.CopyFromAlpha(picture);
    maskArg = &mask;
  }
  // Written to memory first so its size and offset are known for the directory entry.
  TIEMemoryStream data;
  WritePNGStream(data, picture, p, maskArg, progress);
  return data.Data();
}

// Header, directory and every entry's image.
void WriteEntries(TIEStream& stream, const std::vector<TIconEntry>& entries, const TIOParamsVals& params,
                  TProgressRec& progress) {
  const int count = int(entries.size());
  const int64_t start = stream.Position();
  // Zero-filled: reserved word 0 and each entry's reserved byte 0.
  std::vector<uint8_t> head(size_t(kHeaderSize + kEntrySize * count), 0);
  // Type 1: always written as an icon.
  PutLE16(head.data() + 2, 1);
  PutLE16(head.data() + 4, uint32_t(count));
  auto put = [&](const void* data, size_t n) {
    if (stream.Write(data, int64_t(n)) == int64_t(n)) return true;
    progress.Fail(TIEFailure::WriteFailed, "short write");
    return false;
  };
  // The header goes out first as a placeholder so the images follow it; it is written again once
  // sizes and offsets are known.
  if (!put(head.data(), head.size())) return;

  // Progress runs over the entries, one step per image.
  progress.per1 = 100.0 / count;
  for (int i = 0; i < count; ++i) {
    progress.Report(i);
    if (progress.Aborted()) return;
    const TIconEntry& en = entries[size_t(i)];
    TIEBitmap sized;
    MakeEntryPicture(*en.source, en.width, en.height, sized);
    // 1-bit entries may keep an ie1bw picture; every other depth needs 24-bit for PackImage.
    if (en.bits != 1 && sized.PixelType() != ie24bgr) sized.SetPixelType(ie24bgr);
    // Only 32-bit entries of 256 or more on a side become PNG; smaller or lower-depth entries are
    // packed bitmaps.
    const bool png = en.bits == 32 && std::max(en.width, en.height) >= kPNGEntrySide;
    const std::vector<uint8_t> data = png ? PackPNG(sized, params, progress) : PackImage(sized, en.bits, params);
    if (progress.Aborted()) return;
    // Offsets are relative to the header start, matching how ReadDirectory resolves them.
    const int64_t offset = stream.Position() - start;
    if (!put(data.data(), data.size())) return;
    uint8_t* e = head.data() + kHeaderSize + kEntrySize * i;
    // A side of 256 is stored as 0.
    e[0] = uint8_t(en.width >= 256 ? 0 : en.width);
    e[1] = uint8_t(en.height >= 256 ? 0 : en.height);
    // 1 gives 2, 4 gives 16; 8, 24 and 32 bits store 0, since 256 does not fit in the byte.
    e[2] = uint8_t(en.bits < 8 ? 1 << en.bits : 0);
    PutLE16(e + 4, 1);
    PutLE16(e + 6, uint32_t(en.bits));
    PutLE32(e + 8, uint32_t(data.size()));
    PutLE32(e + 12, uint32_t(offset));
  }
  const int64_t end = stream.Position();
  // Goes back to rewrite the header with the filled entries, then returns to the end so further
  // writes follow the images.
  stream.SetPosition(start);
  if (!put(head.data(), head.size())) return;
  stream.SetPosition(end);
}

// Several pictures into one icon: each size of the record given at open is
// made from the picture that suits it best; without sizes every picture is one
// entry of its own size. Pictures are kept at most 256 pixels a side.
class TIconWriter : public TIEImageSequenceWriter {
 public:
  // Copies the record so later changes by the caller do not affect Finish; the stream is held by
  // reference and must outlive the writer.
  TIconWriter(TIEStream& s, const TIOParamsVals& params) : s_(s) {
    params_.CopyParamsFrom(params);
    // Only sizes with both sides positive become entries; zero slots are skipped.
    for (const auto& size : params.ICO_EntrySizes)
      if (size.first > 0 && size.second > 0) sizes_.push_back(size);
  }

  bool Add(TIEBitmap& bitmap, TIOParamsVals&, TProgressRec& progress) override {
    if (!bitmap.HasPixels()) {
      progress.Fail(TIEFailure::BadData, "no image to write");
      return false;
    }
    // Counts pictures added, which bounds the entries only when no sizes were given.
    if (int(pictures_.size()) == kMaxWrittenImages) {
      progress.Fail(TIEFailure::TooLarge,
                    "an icon is written with at most " + std::to_string(kMaxWrittenImages) + " images");
      return false;
    }
    auto picture = std::make_unique<TIEBitmap>();
    int w, h;
    // Pictures over 256 on a side are scaled down, aspect kept.
    ICOFittingSize(bitmap.Width(), bitmap.Height(), w, h);
    if (w == bitmap.Width() && h == bitmap.Height()) picture->CopyFrom(bitmap);
    else MakeEntryPicture(bitmap, w, h, *picture);
    // Kept as ie24bgr or ie1bw, the forms MakeEntryPicture and PackImage handle.
    if (picture->PixelType() != ie24bgr && picture->PixelType() != ie1bw) picture->SetPixelType(ie24bgr);
    pictures_.push_back(std::move(picture));
    return true;
  }

  // Nothing is written before this; all images go out in one pass here.
  bool Finish(TProgressRec& progress) override {
    if (pictures_.empty()) {
      progress.Fail(TIEFailure::BadData, "no image to write");
      return false;
    }
    std::vector<TIconEntry> entries;
    if (sizes_.empty()) {
      // Without sizes each picture is an entry of its own size, in the order added.
      for (auto& p : pictures_) entries.push_back({p.get(), p->Width(), p->Height(), 32});
    } else {
      // With sizes the entry count is the size count, whatever the number of pictures.
      for (size_t i = 0; i < sizes_.size(); ++i) entries.push_back({BestFor(i), sizes_[i].first, sizes_[i].second, 32});
    }
    WriteEntries(s_, entries, params_, progress);
    // Success means progress was not aborted by WriteEntries or its packers.
    return !progress.Aborted();
  }

 private:
  // Entry i: picture i when it has that size; else the smallest picture that is
  // only scaled down to it, or the largest.
  TIEBitmap* BestFor(size_t i) {
    // Example: pictures of side 16, 48 and 128; a 32x32 entry takes the 48 one, a 256x256 entry
    // finds none that large and takes the 128 one.
    const auto [w, h] = sizes_[i];
    // Picture i is used as it is only when it matches entry i's size exactly.
    if (i < pictures_.size() && pictures_[i]->Width() == w && pictures_[i]->Height() == h) return pictures_[i].get();
    TIEBitmap* best = nullptr;
    TIEBitmap* largest = nullptr;
    auto side = [](TIEBitmap* b) { return std::max(b->Width(), b->Height()); };
    for (auto& p : pictures_) {
      if (!largest || side(p.get()) > side(largest)) largest = p.get();
      // Only pictures at least as large as the entry's longer side qualify, and the smallest of
      // them wins.
      if (side(p.get()) >= std::max(w, h) && (!best || side(p.get()) < side(best))) best = p.get();
    }
    return best ? best : largest;
  }

  TIEStream& s_;
  TIOParamsVals params_;
  // Entry sizes taken from the record at construction.
  std::vector<std::pair<int, int>> sizes_;
  // Owned copies, so the caller's bitmaps may change after Add.
  std::vector<std::unique_ptr<TIEBitmap>> pictures_;
};

}  // namespace

// Keeps the size when both sides are 256 or less; 1000x500 becomes 256x128.
void ICOFittingSize(int width, int height, int& w, int& h) {
  w = width;
  h = height;
  if (std::max(width, height) > kMaxIconSide) FitInside(width, height, kMaxIconSide, kMaxIconSide, w, h);
}

// Writes one picture at every size listed in ICO_EntrySizes.
void ICOWriteStream(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                    TIEMask* mask) {
  if (!bitmap.HasPixels()) {
    progress.Fail(TIEFailure::BadData, "no image to write");
    return;
  }
  // count ends after the last slot with any side set, so zero slots before it are inside the range
  // and fail the check below.
  int count = 0;
  for (int i = 0; i < kRecorded; ++i) {
    const auto& s = params.ICO_EntrySizes[size_t(i)];
    // Example: slots 0 and 2 set gives count 3, and the 0x0 slot 1 then fails as an unsupported
    // size.
    if (s.first != 0 || s.second != 0) count = i + 1;
  }
  if (count == 0) {
    progress.Fail(TIEFailure::BadData, "no icon sizes to write");
    return;
  }
  for (int i = 0; i < count; ++i) {
    const auto& s = params.ICO_EntrySizes[size_t(i)];
    if (s.first < 1 || s.second < 1 || s.first > kMaxIconSide || s.second > kMaxIconSide) {
      progress.Fail(TIEFailure::Unsupported, "icon size " + std::to_string(s.first) + "x" + std::to_string(s.second) +
                                                 ": sides run from 1 to 256 pixels");
      return;
    }
  }

  // The picture every size is made from, with its transparency.
  TIEBitmap source;
  // A copy, so the caller's bitmap is not converted or given an alpha plane.
  source.CopyFrom(bitmap);
  if (source.PixelType() != ie24bgr && source.PixelType() != ie1bw) source.SetPixelType(ie24bgr);
  // A mask of another size is ignored, and the picture is written as opaque.
  if (mask && mask->Width() == source.Width() && mask->Height() == source.Height()) mask->CopyToAlpha(source);

  // Every entry is made from the same source, each at its own size and bit count.
  std::vector<TIconEntry> entries;
  for (int i = 0; i < count; ++i)
    entries.push_back({&source, params.ICO_EntrySizes[size_t(i)].first, params.ICO_EntrySizes[size_t(i)].second,
                       EntryBits(params, i)});
  WriteEntries(stream, entries, params, progress);
}

// Returns a writer that holds a reference to the stream; nothing is written until Finish.
std::unique_ptr<TIEImageSequenceWriter> ICOOpenWriter(TIEStream& stream, const TIOParamsVals& params) {
  return std::make_unique<TIconWriter>(stream, params);
}

namespace {

// An icon of the picture's own size (at most 256 a side, the aspect kept), 32
// bits with its alpha.
void ICOFit(TIEBitmap& bitmap, const TIEPictureTraits&, const std::string&, TIOParamsVals& params,
            std::vector<std::string>& losses) {
  // The picture's own size, scaled down only when a side exceeds 256.
  int w, h;
  ICOFittingSize(bitmap.Width(), bitmap.Height(), w, h);
  if (w != bitmap.Width() || h != bitmap.Height())
    IEAddLoss(losses, std::string(kLossScaledDown) + " to " + std::to_string(w) + "x" + std::to_string(h) +
                          " (icon sides end at 256)");
  // Clears every slot so only entry 0 is written.
  params.ICO_EntrySizes.fill({0, 0});
  params.ICO_EntrySizes[0] = {w, h};
  params.ICO_EntryBits.fill(0);
  // 32 bits keeps full alpha; PackImage uses no AND mask colour loss for it.
  params.ICO_EntryBits[0] = 32;
}

}  // namespace

namespace {

// Adapter giving the guarded reader a plain function to call.
void ICOCodecRead(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly,
                  TIEMask* mask) {
  ICOReadStream(stream, bitmap, params, progress, paramsOnly, mask);
}

void CURCodecRead(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress, bool paramsOnly,
                  TIEMask* mask) {
  CURReadStream(stream, bitmap, params, progress, paramsOnly, mask);
}

// Opens every image of an icon file, tagged with ICO's format code.
std::unique_ptr<TIEImageSequence> OpenICO(std::unique_ptr<TIEStream> stream, const std::string&, TIOParamsVals&,
                                          TProgressRec& progress) {
  return OpenImages(Kind::Icon, ICOFormat().Code, std::move(stream), progress);
}

// Opens every image of a cursor file, tagged with CUR's format code.
std::unique_ptr<TIEImageSequence> OpenCUR(std::unique_ptr<TIEStream> stream, const std::string&, TIOParamsVals&,
                                          TProgressRec& progress) {
  return OpenImages(Kind::Cursor, CURFormat().Code, std::move(stream), progress);
}

}  // namespace

// Built once on first use; the guarded wrappers convert exceptions from the reader and opener into
// failures.
const TIEFormatDescriptor& ICOFormat() {
  static const TIEFormatDescriptor d = [] {
    TIEFormatDescriptor f;
    f.Code = ioICO;
    f.Title = "Windows Icon";
    f.Suffixes = "ICO";
    f.Probe = &ICOProbe;
    // Probed before the cursor descriptor, which runs the same test.
    f.ProbeOrder = 50;
    f.Read = &IEGuardedRead<&ICOCodecRead>;
    f.Write = &ICOWriteStream;
    // Several pictures can go into one icon through the sequence writer.
    f.OpenSequenceWriter = &ICOOpenWriter;
    f.Fit = &ICOFit;
    f.OpenSequence = &IEGuardedOpen<&OpenICO>;
    f.ReaderHasMask = true;
    // Saving wants 24-bit pictures, which ICOWriteStream converts to anyway.
    f.SaveNeeds24 = true;
    f.DefaultDelayMs = 100;
    return f;
  }();
  return d;
}

// Cursors are read only: the descriptor sets no Write, writer or Fit.
const TIEFormatDescriptor& CURFormat() {
  static const TIEFormatDescriptor d = [] {
    TIEFormatDescriptor f;
    f.Code = ioCUR;
    f.Title = "Windows Cursor";
    f.Suffixes = "CUR";
    f.Probe = &ICOProbe;  // one test for both kinds; the extension tells them apart
    f.ProbeOrder = 51;
    f.Read = &IEGuardedRead<&CURCodecRead>;
    f.OpenSequence = &IEGuardedOpen<&OpenCUR>;
    f.ReaderHasMask = true;
    f.DefaultDelayMs = 100;
    return f;
  }();
  return d;
}

}  // namespace tavrelo
