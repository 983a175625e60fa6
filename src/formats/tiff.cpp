// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/tiff.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_set>

#include "formats/jpeg.h"
#include "formats/tiff_coders.h"
#include "formats/tiff_internal.h"
#include "image/byte_order.h"
#include "image/limits.h"
#include "image/settings.h"

namespace tavrelo {

// ===========================================================================
// Directories

int TIFFTypeSize(int type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: case 16: case 17: case 18: return 8;
    default: return 0;
  }
}

namespace {
// Integer types (the 64-bit ones of BigTIFF files included).
bool IntegerType(int type) { return type != 5 && type != 10 && type != 11 && type != 12 && TIFFTypeSize(type) > 0; }
}  // namespace

uint16_t TIFFDirectory::U16(const uint8_t* p) const {
  return Get16(p, le_);
}
uint32_t TIFFDirectory::U32(const uint8_t* p) const {
  return Get32(p, le_);
}
uint64_t TIFFDirectory::U64(const uint8_t* p) const {
  const uint64_t a = U32(p), b = U32(p + 4);
  return le_ ? (b << 32 | a) : (a << 32 | b);
}

bool TIFFDirectory::ReadAt(int64_t pos, void* buf, int64_t n) const {
  if (pos < 0 || n < 0 || pos > size_ || n > size_ - pos) return false;
  s_.SetPosition(pos);
  return s_.Read(buf, n) == n;
}

bool TIFFDirectory::Load(int64_t offset) {
  entries_.clear();
  if (offset < 0 || offset > size_) return false;
  const int countBytes = big_ ? 8 : 2, entryBytes = big_ ? 20 : 12;
  uint8_t c[8];
  if (!ReadAt(base_ + offset, c, countBytes)) return false;
  const uint64_t count = big_ ? U64(c) : U16(c);
  const int64_t avail = std::max<int64_t>(0, (size_ - (base_ + offset + countBytes)) / entryBytes);
  const int n = int(std::min<uint64_t>({count, uint64_t(avail), 65535}));
  std::vector<uint8_t> raw(size_t(n) * size_t(entryBytes));
  if (n > 0 && !ReadAt(base_ + offset + countBytes, raw.data(), int64_t(raw.size()))) return false;
  entries_.resize(size_t(n));
  for (int i = 0; i < n; ++i) {
    const uint8_t* p = raw.data() + size_t(i) * size_t(entryBytes);
    TIFFEntry& e = entries_[size_t(i)];
    e.tag = U16(p);
    e.type = U16(p + 2);
    e.count = big_ ? U64(p + 4) : U32(p + 4);
    std::memcpy(e.raw, p + (big_ ? 12 : 8), big_ ? 8 : 4);
  }
  return true;
}

const TIFFEntry* TIFFDirectory::Find(uint16_t tag) const {
  for (const TIFFEntry& e : entries_)
    if (e.tag == tag) return &e;
  return nullptr;
}

// Where the entry's values are: inside the entry or at an offset.
bool TIFFDirectory::DataOf(const TIFFEntry& e, int64_t& pos, int64_t& bytes) const {
  const int sz = TIFFTypeSize(e.type);
  if (sz == 0 || e.count > uint64_t(size_)) return false;
  bytes = int64_t(e.count) * sz;
  if (bytes <= (big_ ? 8 : 4)) {
    pos = -1;
    return true;
  }
  const uint64_t off = big_ ? U64(e.raw) : U32(e.raw);
  if (off > uint64_t(size_)) return false;
  pos = base_ + int64_t(off);
  return pos + bytes <= size_;
}

int64_t TIFFDirectory::ValueFrom(const TIFFEntry& e, const uint8_t* p) const {
  switch (e.type) {
    case 1: case 2: case 7: return p[0];
    case 6: return int8_t(p[0]);
    case 3: return U16(p);
    case 8: return int16_t(U16(p));
    case 4: case 13: return U32(p);
    case 9: return int32_t(U32(p));
    case 16: case 18: return int64_t(std::min<uint64_t>(U64(p), uint64_t(INT64_MAX)));
    case 17: return int64_t(U64(p));
    default: return 0;
  }
}

int64_t TIFFDirectory::Value(const TIFFEntry& e, uint32_t i) const {
  if (i >= e.count || !IntegerType(e.type)) return 0;
  const int sz = TIFFTypeSize(e.type);
  int64_t pos, bytes;
  if (!DataOf(e, pos, bytes)) return 0;
  if (pos < 0) return ValueFrom(e, e.raw + size_t(i) * size_t(sz));
  uint8_t b[8];
  if (!ReadAt(pos + int64_t(i) * sz, b, sz)) return 0;
  return ValueFrom(e, b);
}

int64_t TIFFDirectory::Int(uint16_t tag, int64_t def) const {
  const TIFFEntry* e = Find(tag);
  return e && e->count > 0 ? Value(*e, 0) : def;
}

double TIFFDirectory::Rational(uint16_t tag, uint32_t i) const {
  const TIFFEntry* e = Find(tag);
  if (!e || i >= e->count) return 0;
  if (e->type != 5 && e->type != 10) return double(Value(*e, i));
  int64_t pos, bytes;
  if (!DataOf(*e, pos, bytes)) return 0;
  uint8_t b[8];
  if (pos < 0) std::memcpy(b, e->raw, 8);  // one rational inside a BigTIFF entry
  else if (!ReadAt(pos + int64_t(i) * 8, b, 8)) return 0;
  if (e->type == 10) {
    const int32_t num = int32_t(U32(b));
    int32_t den = int32_t(U32(b + 4));
    if (den == 0) den = 1;
    return double(num) / den;
  }
  const uint32_t num = U32(b);
  uint32_t den = U32(b + 4);
  if (den == 0) den = 1;
  return double(num) / den;
}

std::vector<int64_t> TIFFDirectory::Array(uint16_t tag) const {
  std::vector<int64_t> out;
  const TIFFEntry* e = Find(tag);
  if (!e || !IntegerType(e->type)) return out;
  const int sz = TIFFTypeSize(e->type);
  int64_t pos, bytes;
  if (!DataOf(*e, pos, bytes)) return out;
  if (bytes == 0) return out;
  std::vector<uint8_t> data(static_cast<size_t>(bytes));
  if (pos < 0) std::memcpy(data.data(), e->raw, size_t(bytes));
  else if (!ReadAt(pos, data.data(), bytes)) return out;
  out.resize(size_t(e->count));
  for (size_t i = 0; i < size_t(e->count); ++i) out[i] = ValueFrom(*e, data.data() + i * size_t(sz));
  return out;
}

std::vector<uint8_t> TIFFDirectory::Bytes(uint16_t tag) const {
  const TIFFEntry* e = Find(tag);
  if (!e) return {};
  int64_t pos, bytes;
  if (!DataOf(*e, pos, bytes)) return {};
  if (bytes == 0) return {};
  std::vector<uint8_t> out(static_cast<size_t>(bytes));
  if (pos < 0) std::memcpy(out.data(), e->raw, size_t(bytes));
  else if (!ReadAt(pos, out.data(), bytes)) return {};
  return out;
}

std::string TIFFDirectory::Text(uint16_t tag) const {
  const TIFFEntry* e = Find(tag);
  if (!e || e->count > 0xFFFFF) return {};
  std::vector<uint8_t> b = Bytes(tag);
  std::string s(b.begin(), b.end());
  const size_t z = s.find('\0');
  if (z != std::string::npos) s.resize(z);
  return s;
}

// ===========================================================================
// Header and directory chain

bool TIFFReadHeader(TIEStream& s, int64_t base, TIFFHeader& header) {
  uint8_t h[16];
  s.SetPosition(base);
  if (s.Read(h, 8) != 8) return false;
  if (h[0] == 'I' && h[1] == 'I') header.LittleEndian = true;
  else if (h[0] == 'M' && h[1] == 'M') header.LittleEndian = false;
  else return false;
  const bool le = header.LittleEndian;
  header.Version = Get16(h + 2, le);
  header.Big = header.Version == 43;
  if (!header.Big) {
    header.First = Get32(h + 4, le);
    return true;
  }
  // BigTIFF: offset size 8, a zero, then the 64-bit first offset.
  if (Get16(h + 4, le) != 8 || Get16(h + 6, le) != 0 || s.Read(h + 8, 8) != 8) return false;
  const uint64_t a = Get32(h + 8, le), b = Get32(h + 12, le);
  header.First = le ? (b << 32 | a) : (a << 32 | b);
  return true;
}

bool TIFFReadHeader(TIEStream& s, int64_t base, bool& le, uint32_t& first, int& version) {
  TIFFHeader h;
  if (!TIFFReadHeader(s, base, h)) return false;
  le = h.LittleEndian;
  version = h.Version;
  first = h.Big ? 0 : uint32_t(h.First);
  return true;
}

std::vector<uint64_t> TIFFWalkChain(TIEStream& s, int64_t base, const TIFFHeader& header, std::string* cut) {
  std::vector<uint64_t> dirs;
  std::unordered_set<uint64_t> seen;
  const int64_t size = s.Size();
  const bool le = header.LittleEndian, big = header.Big;
  auto u64 = [le](const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = le ? v | uint64_t(p[i]) << (8 * i) : v << 8 | p[i];
    return v;
  };
  auto pastEnd = [&](const std::string& what) {
    if (cut) *cut = what + " of page " + std::to_string(dirs.size() + 1) + " lies past the end of the file";
  };
  const int countBytes = big ? 8 : 2, entryBytes = big ? 20 : 12, linkBytes = big ? 8 : 4;
  uint64_t off = header.First;
  while (off != 0 && (big || int32_t(off) > 0) && seen.insert(off).second) {
    if (off >= uint64_t(size) || base + int64_t(off) >= size) {
      pastEnd("the directory");
      break;
    }
    uint8_t b[8];
    s.SetPosition(base + int64_t(off));
    if (s.Read(b, countBytes) != countBytes) {
      pastEnd("the directory");
      break;
    }
    const uint64_t count = u64(b, countBytes);
    const int64_t next = count > uint64_t(size) ? size : base + int64_t(off) + countBytes + int64_t(count) * entryBytes;
    if (next >= size) {
      pastEnd("the end of the directory");
      break;
    }
    s.SetPosition(next);
    uint64_t n = 0;
    if (s.Read(b, linkBytes) == linkBytes) n = u64(b, linkBytes);
    dirs.push_back(off);
    // A link back to itself or a negative one ends the chain as a zero would.
    if (n == off || (!big && int32_t(n) < 0)) n = 0;
    off = n;
  }
  return dirs;
}

std::vector<uint32_t> TIFFWalkChain(TIEStream& s, int64_t base, bool le, uint32_t first, std::string* cut) {
  TIFFHeader h;
  h.LittleEndian = le;
  h.Version = 42;
  h.First = first;
  std::vector<uint32_t> out;
  for (uint64_t d : TIFFWalkChain(s, base, h, cut)) out.push_back(uint32_t(d));
  return out;
}

// ===========================================================================
// Page reading

namespace {

enum : uint16_t {
  tNewSubfile = 254, tWidth = 256, tHeight = 257, tBits = 258, tCompression = 259, tPhotometric = 262,
  tFillOrder = 266, tDocName = 269, tDescription = 270, tMake = 271, tModel = 272, tStripOffsets = 273,
  tOrientation = 274, tSamples = 277, tRowsPerStrip = 278, tStripByteCounts = 279, tXRes = 282, tYRes = 283,
  tPlanar = 284, tPageName = 285, tXPos = 286, tYPos = 287, tT4Options = 292, tT6Options = 293,
  tResUnit = 296, tPageNumber = 297, tSoftware = 305, tDateTime = 306, tPredictor = 317, tWhitePoint = 318,
  tPrimaries = 319, tColorMap = 320, tTileWidth = 322, tTileLength = 323, tTileOffsets = 324,
  tTileByteCounts = 325, tExtraSamples = 338, tSampleFormat = 339, tJpegTables = 347, tJpegProc = 512,
  tJpegIF = 513, tJpegIFLen = 514, tYCbCrCoef = 529, tYCbCrPos = 531, tRefBW = 532, tAnnotations = 32932,
  tCopyright = 33432, tIPTC = 33723, tExif = 34665,
};

// Row sources: one per strip or tile (and plane), handing out decoded rows.
struct BlockCtx {
  int compression = 1;
  int width = 0;   // pixels of the block
  int rowLen = 0;  // bytes of one row
  TFaxMode fax = TFaxMode::MH;
  int fillOrder = 1;
  TTIFFLZWDecoder lzw = nullptr;
};

class RowSource {
 public:
  RowSource() = default;
  RowSource(const RowSource&) = delete;
  RowSource& operator=(const RowSource&) = delete;
  ~RowSource() { Close(); }

  void Open(std::vector<uint8_t> data, const BlockCtx& ctx) {
    Close();
    data_ = std::move(data);
    ctx_ = ctx;
    pos_ = 0;
    row_.assign(size_t(ctx.rowLen) + 8, 0);
    if (ctx.compression == 2 || ctx.compression == 3 || ctx.compression == 4) {
      fax_ = std::make_unique<TFaxDecoder>(data_.data(), int64_t(data_.size()), ctx.fax, ctx.width, ctx.fillOrder);
    } else if (ctx.compression == 8 || ctx.compression == 32946) {
      z_ = std::make_unique<z_stream>();
      std::memset(z_.get(), 0, sizeof(z_stream));
      inflateInit(z_.get());
      z_->next_in = data_.data();
      z_->avail_in = uInt(std::min<size_t>(data_.size(), 0xFFFFFFFFu));
    } else if (ctx.fillOrder == 2) {
      for (auto& b : data_) b = ReverseBits(b);
    }
  }

  // The next row, or null on a data error.
  const uint8_t* Next() {
    const int n = ctx_.rowLen;
    switch (ctx_.compression) {
      case 1: {
        const size_t left = data_.size() - std::min(data_.size(), pos_);
        if (left >= size_t(n)) {
          const uint8_t* r = data_.data() + pos_;
          pos_ += size_t(n);
          return r;
        }
        std::memset(row_.data(), 0, size_t(n));
        if (left) std::memcpy(row_.data(), data_.data() + pos_, left);
        pos_ = data_.size();
        return row_.data();
      }
      case 2: case 3: case 4:
        fax_->DecodeRow(row_.data());
        return row_.data();
      case 5: {
        if (!ctx_.lzw) return nullptr;
        const uint8_t* row = ctx_.lzw(data_.data(), int64_t(data_.size()), n, lzwState_);
        // Our own decoder tells a strip cut short from a whole one.
        cut_ = row && ctx_.lzw == &TIFFLZWDecode && TIFFLZWStripCut(lzwState_);
        return cut_ ? nullptr : row;
      }
      case 8: case 32946: {
        z_->next_out = row_.data();
        z_->avail_out = uInt(n);
        while (z_->avail_out > 0 && !zEnd_) {
          const int r = inflate(z_.get(), Z_NO_FLUSH);
          if (r == Z_STREAM_END) zEnd_ = true;
          else if (r != Z_OK) return nullptr;
          else if (z_->avail_in == 0 && z_->avail_out > 0) zEnd_ = true;
        }
        if (z_->avail_out > 0) std::memset(row_.data() + (n - int(z_->avail_out)), 0, z_->avail_out);
        return row_.data();
      }
      case 32773: {
        pos_ += size_t(PackBitsDecode(data_.data() + std::min(pos_, data_.size()),
                                      int64_t(data_.size() - std::min(pos_, data_.size())), row_.data(), n));
        return row_.data();
      }
      default: return nullptr;
    }
  }

  // The last Next gave nothing because the block's data ends before its rows.
  bool Cut() const { return cut_; }

  void Close() {
    cut_ = false;
    if (lzwState_ && ctx_.lzw) ctx_.lzw(nullptr, 0, 0, lzwState_);
    lzwState_ = nullptr;
    if (z_) inflateEnd(z_.get());
    z_.reset();
    zEnd_ = false;
    fax_.reset();
  }

  static uint8_t ReverseBits(uint8_t b) {
    b = uint8_t((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = uint8_t((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return uint8_t((b & 0xAA) >> 1 | (b & 0x55) << 1);
  }

 private:
  std::vector<uint8_t> data_;
  BlockCtx ctx_;
  size_t pos_ = 0;
  std::vector<uint8_t> row_;
  void* lzwState_ = nullptr;
  std::unique_ptr<TFaxDecoder> fax_;
  std::unique_ptr<z_stream> z_;
  bool zEnd_ = false;
  bool cut_ = false;
};

// A colour sample multiplied by its alpha, divided back (rounded, at most 255);
// fully transparent pixels keep what they hold.
uint8_t Unpremultiply(unsigned v, unsigned a) {
  if (a == 0 || a == 255) return uint8_t(v);
  return uint8_t(std::min(255u, (v * 255u + a / 2) / a));
}

// CIE L*a*b* (8-bit, a and b signed) to blue, green, red.
void LabToBGR(uint8_t L, uint8_t A, uint8_t B, uint8_t* out) {
  const double l = L / 255.0 * 100.0;
  int a = int8_t(A), b = int8_t(B);
  if (a == -128) a = 128;
  if (b == -128) b = 128;
  const double as = (a + 127) / 255.0 * 200.0 - 100.0;
  const double bs = (b + 127) / 255.0 * 200.0 - 100.0;
  const double fy = (l + 16) / 116, fx = fy + as / 500, fz = fy - bs / 200;
  double X, Y, Z;
  if (l >= 7.9996) {
    X = fx * fx * fx;
    Y = fy * fy * fy;
    Z = fz * fz * fz;
  } else {
    X = l / 903.3 + as / 3893.5;
    Y = l / 903.3;
    Z = l / 903.3 - bs / 1557.4;
  }
  auto chan = [](double v) -> uint8_t {
    if (v <= 0) return 0;
    if (v >= 1) return 255;
    return uint8_t(std::min(255.0, std::trunc(std::sqrt(v) * 256)));
  };
  const double r = 2.69 * X - 1.276 * Y - 0.414 * Z;
  const double g = -1.022 * X + 1.978 * Y + 0.044 * Z;
  const double bl = 0.061 * X - 0.224 * Y + 1.163 * Z;
  out[0] = chan(bl);
  out[1] = chan(g);
  out[2] = chan(r);
}

class PageReader {
 public:
  PageReader(TIEStream& s, TIFFDirectory& d, TIOParamsVals& p, TProgressRec& pr, TIEBitmap* bmp, TIEMask* mask,
             const TIFFReadFlags& flags, int64_t base)
      : s_(s), d_(d), p_(p), pr_(pr), bmp_(bmp), mask_(flags.NoAlpha ? nullptr : mask), flags_(flags), base_(base) {}

  void Run();

 private:
  bool Fail(TIEFailure r, const std::string& detail) {
    pr_.Fail(r, detail);
    return false;
  }
  void FillParams();
  bool Setup();
  bool ReadOldJpeg();
  bool ReadBlocks();
  bool ReadJpegBlocks(const std::vector<int64_t>& offs, const std::vector<int64_t>& counts, bool tiled);
  bool ReadYCbCr(const std::vector<int64_t>& offs, const std::vector<int64_t>& counts);
  bool BlockData(size_t index, const std::vector<int64_t>& offs, const std::vector<int64_t>& counts,
                 std::vector<uint8_t>& out);
  void UnpackRow(const uint8_t* src, uint8_t* dst, int pixels, int spp);
  void FloatsToLevels(uint8_t* row, uint8_t* dst, int pixels, int spp);
  void Predict(uint8_t* row, int pixels, int spp);
  void ConvertRow(const uint8_t* dec, int y);
  void Orient();

  TIEStream& s_;
  TIFFDirectory& d_;
  TIOParamsVals& p_;
  TProgressRec& pr_;
  TIEBitmap* bmp_;
  TIEMask* mask_;
  TIFFReadFlags flags_;
  int64_t base_;

  int64_t width_ = 0, height_ = 0;
  int spp_ = 1, bits_ = 1, photometric_ = 2, planar_ = 1, orientation_ = 1, compression_ = 1;
  int predictor_ = 1, t4_ = 0, fillOrder_ = 1, extra_ = 0, sampleFormat_ = 1;
  int64_t rowsPerStrip_ = 0, tileW_ = -1, tileH_ = -1;
  bool molli_ = false;
  bool bitsDiffer_ = false;
  bool alpha_ = false;      // the conversion writes the mask
  bool ycbcr_ = false;      // YCbCr data units (not JPEG-coded)
  bool invert1_ = false;    // 1-bit rows are inverted
  bool unpacked_ = false;   // decoded rows hold one byte per sample (bits below 8)
  int sampleBytes_ = 1;     // bytes per sample in decoded rows (1 or 2)
  bool float_ = false;      // floating-point samples, brought to 8 bits before conversion
  int cbits_ = 1;           // bits per sample of the rows ConvertRow receives
  bool premultiplied_ = false;  // the alpha sample is associated: colours are multiplied by it
  TIEPixelType dest_ = ie24bgr;
  std::vector<TIEColorTriple> colorMap_;
  std::vector<uint8_t> destRow_;
  double rowCounter_ = 0;
};

void PageReader::FillParams() {
  TIFFDirectory& d = d_;
  width_ = d.Int(tWidth, 0);
  height_ = d.Int(tHeight, 0);
  spp_ = int(d.Int(tSamples, 1));
  rowsPerStrip_ = d.Int(tRowsPerStrip, 0xFFFFFFFF);
  tileW_ = d.Find(tTileWidth) ? d.Int(tTileWidth, -1) : -1;
  tileH_ = d.Find(tTileLength) ? d.Int(tTileLength, -1) : -1;
  photometric_ = int(d.Int(tPhotometric, 2));
  planar_ = int(d.Int(tPlanar, 1));
  orientation_ = int(d.Int(tOrientation, 1));
  compression_ = int(d.Int(tCompression, 1));
  predictor_ = int(d.Int(tPredictor, 1));
  t4_ = int(d.Int(tT4Options, 0));
  fillOrder_ = int(d.Int(tFillOrder, 1));
  extra_ = int(d.Int(tExtraSamples, 0));
  sampleFormat_ = int(d.Int(tSampleFormat, 1));
  const std::string software = d.Text(tSoftware);
  molli_ = software.compare(0, 15, "Look@Molli v1.1") == 0;

  bits_ = 1;
  if (d.Find(tBits)) {
    const std::vector<int64_t> b = d.Array(tBits);
    if (!b.empty()) bits_ = int(std::clamp<int64_t>(b.back(), 0, 64));
    for (int64_t v : b)
      if (v != b.back()) bitsDiffer_ = true;
  }

  p_.BitsPerSample = bits_;
  p_.SamplesPerPixel = spp_;
  p_.PixelWidth = int(std::clamp<int64_t>(width_, 0, INT32_MAX));
  p_.PixelHeight = int(std::clamp<int64_t>(height_, 0, INT32_MAX));
  switch (compression_) {
    case 1: p_.TIFF_Coding = 0; break;
    case 2: p_.TIFF_Coding = 1; break;
    case 3: p_.TIFF_Coding = (t4_ & 1) ? 3 : 2; break;
    case 4: p_.TIFF_Coding = 4; break;
    case 5: p_.TIFF_Coding = 5; break;
    case 6: p_.TIFF_Coding = 6; break;
    case 7: p_.TIFF_Coding = 7; break;
    case 32773: p_.TIFF_Coding = 8; break;
    default: p_.TIFF_Coding = 9; break;
  }
  if (photometric_ >= 0 && photometric_ <= 6) p_.TIFF_Photometric = uint8_t(photometric_);
  else if (photometric_ == 8) p_.TIFF_Photometric = 7;
  p_.TIFF_Planar = planar_;
  p_.SetTIFF_OrientationTag(orientation_);
  p_.TIFF_DocName = d.Text(tDocName);
  p_.TIFF_Description = d.Text(tDescription);
  p_.TIFF_PageTitle = d.Text(tPageName);
  if (const TIFFEntry* e = d.Find(tPageNumber)) {
    p_.TIFF_DocPageNumber = int(d.Value(*e, 0));
    p_.TIFF_DocPageTotal = int(d.Value(*e, 1));
  }
  const int unit = int(d.Int(tResUnit, 2));
  p_.TIFF_ResUnit = unit;
  const double f = unit == 3 ? 2.54 : 1.0;
  p_.TIFF_PositionX = int(IETrunc(d.Rational(tXPos) * f));
  p_.TIFF_PositionY = int(IETrunc(d.Rational(tYPos) * f));
  const int rx = int(std::clamp<int64_t>(IETrunc(d.Rational(tXRes) * f), 0, INT32_MAX));
  const int ry = int(std::clamp<int64_t>(IETrunc(d.Rational(tYRes) * f), 0, INT32_MAX));
  p_.SetResolutionX(rx == 0 ? DefaultResolutionX : rx);
  p_.SetResolutionY(ry == 0 ? DefaultResolutionY : ry);
  // The EXIF copies keep the file's own values, in its resolution unit.
  if (d.Find(tXRes)) p_.ExifTag_XResolution = d.Rational(tXRes);
  if (d.Find(tYRes)) p_.ExifTag_YResolution = d.Rational(tYRes);

  if (d.Find(tColorMap) && bits_ >= 1 && bits_ <= 16) {
    const std::vector<int64_t> cm = d.Array(tColorMap);
    const size_t n = size_t(1) << bits_;
    if (cm.size() >= 3 * n) {
      colorMap_.resize(n);
      for (size_t i = 0; i < n; ++i)
        colorMap_[i] = CreateRGB(uint8_t(cm[i] >> 8), uint8_t(cm[n + i] >> 8), uint8_t(cm[2 * n + i] >> 8));
      if (n <= 256) p_.SetFilePalette(colorMap_.data(), int(n));
    }
  }

  p_.ExifTag_Make = d.Text(tMake);
  p_.ExifTag_Model = d.Text(tModel);
  p_.ExifTag_DateTime = d.Text(tDateTime);
  p_.ExifTag_Software = software;
  p_.ExifTag_RightsNotice = d.Text(tCopyright);
  for (uint32_t i = 0; i < 2; ++i) p_.ExifTag_WhitePoint[i] = d.Rational(tWhitePoint, i);
  for (uint32_t i = 0; i < 6; ++i) p_.ExifTag_PrimaryChromaticities[i] = d.Rational(tPrimaries, i);
  for (uint32_t i = 0; i < 3; ++i) p_.ExifTag_YCbCrCoefficients[i] = d.Rational(tYCbCrCoef, i);
  for (uint32_t i = 0; i < 6; ++i) p_.ExifTag_ReferenceBlackWhite[i] = d.Rational(tRefBW, i);
  p_.ExifTag_YCbCrPositioning = int(d.Int(tYCbCrPos, 0));
  p_.IPTC_Info.Clear();
  if (d.Find(tIPTC)) {
    const std::vector<uint8_t> iptc = d.Bytes(tIPTC);
    TIFFParseIPTC(iptc, p_.IPTC_Info);
  }
  if (d.Find(tAnnotations)) p_.ImagingAnnot.Data = d.Bytes(tAnnotations);
}

void PageReader::Run() {
  FillParams();
  if (const TIFFEntry* e = d_.Find(tExif)) {
    const int64_t off = d_.Value(*e, 0);
    if (off > 0) TIFFReadExifDirectory(s_, base_, d_.LittleEndian(), uint64_t(off), p_, d_.Big());
  }
  // One sample of one bit said to be RGB is WhiteIsZero.
  if (spp_ == 1 && bits_ == 1 && compression_ >= 1 && compression_ <= 4 && photometric_ == 2) photometric_ = 0;
  if (bitsDiffer_) {
    Fail(TIEFailure::Unsupported, "samples of different sizes");
    return;
  }
  if ((width_ <= 0 || height_ <= 0) && !flags_.AcceptEmpty) {
    Fail(TIEFailure::BadHeader, std::to_string(width_) + "x" + std::to_string(height_) + " pixels");
    return;
  }
  if (compression_ == 5 && !p_.TIFF_LZWDecoder && !DefaultTIFFDecoder) {
    Fail(TIEFailure::NoCodec, "no LZW decoder");
    return;
  }
  if (flags_.ParamsOnly || !bmp_) return;
  if (compression_ == 6 && d_.Int(tJpegProc, 1) < 2) {
    if (ReadOldJpeg()) Orient();
    return;
  }
  if (width_ <= 0 || height_ <= 0) {
    Fail(TIEFailure::BadHeader, std::to_string(width_) + "x" + std::to_string(height_) + " pixels");
    return;
  }
  if (!Setup()) return;
  if (!ReadBlocks()) return;
  if (pr_.Aborted()) return;
  Orient();
}

bool PageReader::ReadOldJpeg() {
  const int64_t size = s_.Size();
  int64_t start = d_.Int(tJpegIF, 0);
  int64_t len = d_.Int(tJpegIFLen, 0);
  if (start <= 0) {
    // No interchange stream: the strips themselves hold one.
    const std::vector<int64_t> offs = d_.Array(tStripOffsets);
    if (offs.empty()) return Fail(TIEFailure::Unsupported, "old-style JPEG without a JPEG stream");
    start = offs[0];
    len = 0;
  }
  start += base_;
  if (start >= size) return Fail(TIEFailure::Truncated, "JPEG stream past the end of the file");
  len = len > 0 ? std::min(len, size - start) : size - start;
  std::vector<uint8_t> data(static_cast<size_t>(len));
  s_.SetPosition(start);
  if (s_.Read(data.data(), len) != len) return Fail(TIEFailure::Truncated, "JPEG stream");
  TIEMemoryStream ms(std::move(data));
  TIOParamsVals jp;
  ReadJPEGStream(ms, nullptr, *bmp_, false, false, pr_, jp);
  if (pr_.Aborted()) {
    pr_.Fail(TIEFailure::BadData, "old-style JPEG stream");
    return false;
  }
  return true;
}

bool PageReader::Setup() {
  const bool fax = compression_ >= 2 && compression_ <= 4;
  switch (compression_) {
    case 1: case 2: case 3: case 4: case 5: case 7: case 8: case 32946: case 32773: break;
    case 6: return Fail(TIEFailure::Unsupported, "JPEG process " + std::to_string(d_.Int(tJpegProc, 1)));
    default: return Fail(TIEFailure::Unsupported, "compression " + std::to_string(compression_));
  }
  // Floating-point samples (0 black, 1 white) of 16, 32 or 64 bits.
  float_ = sampleFormat_ == 3;
  if (float_ && bits_ != 16 && bits_ != 32 && bits_ != 64)
    return Fail(TIEFailure::Unsupported, std::to_string(bits_) + "-bit floating-point samples");
  if (float_ && photometric_ != 0 && photometric_ != 1 && photometric_ != 2)
    return Fail(TIEFailure::Unsupported, "floating-point samples of photometric " + std::to_string(photometric_));
  cbits_ = float_ ? 8 : bits_;
  if (bits_ < 1 || bits_ > (float_ ? 64 : 32)) return Fail(TIEFailure::BadHeader, std::to_string(bits_) + " bits per sample");
  if (spp_ < 1 || spp_ > 16) return Fail(TIEFailure::BadHeader, std::to_string(spp_) + " samples per pixel");
  if (fax && (bits_ != 1 || spp_ != 1)) return Fail(TIEFailure::BadHeader, "fax coding of more than 1 bit");
  if (predictor_ != 1 && predictor_ != 2 && !(predictor_ == 3 && float_))
    return Fail(TIEFailure::Unsupported, "predictor " + std::to_string(predictor_));

  // What the page turns into.
  const int ph = photometric_;
  bool ok = false;
  if (compression_ == 7) {
    ok = bits_ == 8;
    dest_ = ie24bgr;
  } else if (bits_ == 1 && spp_ == 1 && ph != 3) {
    ok = ph == 0 || ph == 1 || ph == 4;
    dest_ = ie1bw;
  } else if (ph == 0 || ph == 1) {
    ok = (spp_ == 1 && (cbits_ <= 8 || cbits_ == 16)) || (spp_ == 2 && cbits_ == 8);
    alpha_ = spp_ == 2;
  } else if (ph == 2) {
    ok = (spp_ == 1 && bits_ == 16 && !float_) || (spp_ >= 3 && (cbits_ == 8 || cbits_ == 16));
    alpha_ = spp_ >= 4 && (spp_ == 4 || extra_ == 1 || extra_ == 2);
  } else if (ph == 3) {
    ok = (spp_ == 1 && bits_ <= 8) || (spp_ == 2 && bits_ == 8);
    if (ok && colorMap_.empty()) return Fail(TIEFailure::BadHeader, "palette image without a colour map");
    alpha_ = spp_ == 2;
  } else if (ph == 5) {
    ok = spp_ >= 4 && bits_ == 8;
  } else if (ph == 8) {
    ok = spp_ == 3 && bits_ == 8;
  } else if (ph == 6) {
    ok = spp_ == 3 && bits_ == 8 && planar_ == 1;
    ycbcr_ = true;
  }
  if (!ok)
    return Fail(TIEFailure::Unsupported, "photometric " + std::to_string(ph) + ", " + std::to_string(spp_) +
                                             " samples of " + std::to_string(bits_) + " bits");
  if (dest_ != ie1bw && compression_ != 7 && p_.NativePixelFormat && spp_ == 1 && !float_) {
    if (ph == 3 && bits_ == 8) dest_ = ie8pal;
    else if (ph == 1 && bits_ == 8) dest_ = ie8gray;
    else if (ph == 1 && bits_ == 16) dest_ = ie16gray;
  }
  if (!mask_) alpha_ = false;
  // Associated alpha: the colours stored are multiplied by it, and are divided
  // back so that the mask and the colours say what the picture shows.
  premultiplied_ = alpha_ && extra_ == 1 && ph != 3;
  // Inversion of 1-bit rows: fax decoders give 1 = white.
  if (dest_ == ie1bw) invert1_ = fax ? (ph == 1) : (ph != 1);
  unpacked_ = bits_ < 8 && dest_ != ie1bw;
  sampleBytes_ = float_ ? bits_ / 8 : bits_ == 16 ? 2 : 1;

  if (!IECheckImageSize(width_, height_, pr_)) return false;
  // What the data present can decode to at best: a bound before allocating.
  const int64_t dataBytes = s_.Size();
  // (YCbCr data units hold at least one byte per pixel.)
  const int64_t rowBytes = ycbcr_ ? width_ : (width_ * spp_ * bits_ + 7) / 8;
  int64_t expansion = 1;
  switch (compression_) {
    case 1: expansion = 1; break;
    case 32773: expansion = 64; break;
    case 5: expansion = 1400; break;
    case 8: case 32946: expansion = 1100; break;
    case 7: expansion = 4096; break;
    default: expansion = 0; break;  // fax: checked by rows below
  }
  if (expansion > 0 && rowBytes * height_ / expansion > dataBytes + 4096)
    return Fail(TIEFailure::Truncated, std::to_string(rowBytes * height_) + " bytes of pixels from a file of " +
                                           std::to_string(dataBytes) + " bytes");
  if (expansion == 0 && height_ > 8 * dataBytes + 64)
    return Fail(TIEFailure::Truncated, std::to_string(height_) + " fax rows from " + std::to_string(dataBytes) + " bytes");

  if (!bmp_->AllocatePixels(int(width_), int(height_), dest_)) return Fail(TIEFailure::TooLarge, "cannot allocate the bitmap");
  if (dest_ == ie8pal) {
    for (size_t i = 0; i < colorMap_.size() && i < 256; ++i) bmp_->SetPaletteEntry(int(i), colorMap_[i]);
  }
  if (alpha_) {
    mask_->AllocateBits(int(width_), int(height_), 8);
    mask_->Fill(255);
  } else if (mask_ && spp_ == 4 && (extra_ == 2 || ph == 2)) {
    mask_->AllocateBits(int(width_), int(height_), 8);
    mask_->Fill(255);
  }
  destRow_.assign(size_t(bmp_->RowBytes()), 0);
  pr_.per1 = 100.0 / double(height_);
  return true;
}

bool PageReader::BlockData(size_t index, const std::vector<int64_t>& offs, const std::vector<int64_t>& counts,
                           std::vector<uint8_t>& out) {
  const int64_t size = s_.Size();
  const int64_t pos = base_ + offs[index];
  if (offs[index] < 0 || pos >= size) {
    out.clear();
    return Fail(TIEFailure::Truncated, "strip or tile " + std::to_string(index) + " starts past the end of the file");
  }
  int64_t n = index < counts.size() ? counts[index] : 0;
  if (n <= 0) n = size - pos;
  n = std::min(n, size - pos);
  out.resize(size_t(n));
  s_.SetPosition(pos);
  if (s_.Read(out.data(), n) != n) return Fail(TIEFailure::Truncated, "strip or tile " + std::to_string(index));
  return true;
}

void PageReader::UnpackRow(const uint8_t* src, uint8_t* dst, int pixels, int spp) {
  const int n = pixels * spp;
  if (bits_ == 4) {
    for (int i = 0; i < n; ++i) dst[i] = (i & 1) ? (src[i >> 1] & 15) : (src[i >> 1] >> 4);
    return;
  }
  const int mask = (1 << bits_) - 1;
  int64_t bit = 0;
  for (int i = 0; i < n; ++i, bit += bits_) {
    const int64_t byte = bit >> 3;
    const int sh = int(bit & 7);
    const unsigned v = (unsigned(src[byte]) << 8 | (sh + bits_ > 8 ? src[byte + 1] : 0)) >> (16 - sh - bits_);
    dst[i] = uint8_t(v & unsigned(mask));
  }
}

// Floating-point samples (after their predictor) to 8-bit levels: 0 and below
// black, 1 and above white.
void PageReader::FloatsToLevels(uint8_t* row, uint8_t* dst, int pixels, int spp) {
  const int n = pixels * spp;
  const int bytes = bits_ / 8;
  bool bigEndian = !d_.LittleEndian();
  if (predictor_ == 3) {
    // Bytes differenced across the row, then stored as planes of the most
    // significant bytes first.
    const int total = n * bytes;
    for (int i = spp; i < total; ++i) row[i] = uint8_t(row[i] + row[i - spp]);
    std::vector<uint8_t> planes(row, row + total);
    for (int i = 0; i < n; ++i)
      for (int b = 0; b < bytes; ++b) row[i * bytes + b] = planes[size_t(b) * size_t(n) + size_t(i)];
    bigEndian = true;
  } else if (predictor_ == 2) {
    Predict(row, pixels, spp);
  }
  for (int i = 0; i < n; ++i) {
    const uint8_t* p = row + size_t(i) * size_t(bytes);
    uint64_t u = 0;
    for (int b = 0; b < bytes; ++b) u = bigEndian ? u << 8 | p[b] : u | uint64_t(p[b]) << (8 * b);
    double v;
    if (bytes == 8) {
      std::memcpy(&v, &u, 8);
    } else if (bytes == 4) {
      const uint32_t u32 = uint32_t(u);
      float f;
      std::memcpy(&f, &u32, 4);
      v = f;
    } else {
      // Half precision: sign, 5 exponent bits, 10 fraction bits.
      const int e = int(u >> 10) & 31, frac = int(u & 1023);
      v = e == 0 ? std::ldexp(frac, -24) : e == 31 ? (frac ? NAN : INFINITY) : std::ldexp(1024 + frac, e - 25);
      if (u & 0x8000) v = -v;
    }
    dst[i] = std::isnan(v) || v <= 0 ? 0 : v >= 1 ? 255 : uint8_t(std::lround(v * 255));
  }
}

void PageReader::Predict(uint8_t* row, int pixels, int spp) {
  if (predictor_ != 2) return;
  if (bits_ == 8) {
    for (int i = spp; i < pixels * spp; ++i) row[i] = uint8_t(row[i] + row[i - spp]);
  } else if (bits_ == 16) {
    const bool le = d_.LittleEndian();
    for (int i = spp; i < pixels * spp; ++i) {
      uint8_t* c = row + 2 * i;
      const uint8_t* l = row + 2 * (i - spp);
      const uint16_t cv = Get16(c, le);
      const uint16_t lv = Get16(l, le);
      const uint16_t v = uint16_t(cv + lv);
      if (le) {
        c[0] = uint8_t(v);
        c[1] = uint8_t(v >> 8);
      } else {
        c[0] = uint8_t(v >> 8);
        c[1] = uint8_t(v);
      }
    }
  }
}

// Converts one decoded row (full width, samples interleaved) into bitmap row y.
void PageReader::ConvertRow(const uint8_t* dec, int y) {
  const int w = int(width_);
  uint8_t* out = destRow_.data();
  uint8_t* m = alpha_ ? mask_->ScanLine(y) : nullptr;
  const bool le = d_.LittleEndian();
  const int hi = le ? 1 : 0;  // index of the high byte of a 16-bit sample
  auto s16 = [&](const uint8_t* p) { return unsigned(Get16(p, le)); };
  const int ph = photometric_;
  switch (dest_) {
    case ie1bw: {
      const int n = (w + 7) / 8;
      if (invert1_)
        for (int i = 0; i < n; ++i) out[i] = uint8_t(~dec[i]);
      else
        std::memcpy(out, dec, size_t(n));
      if (w % 8) out[n - 1] &= uint8_t(0xFF << (8 - w % 8));
      break;
    }
    case ie8pal:
      std::memcpy(out, dec, size_t(w));
      break;
    case ie8gray:
      for (int x = 0; x < w; ++x) out[x] = dec[x];
      break;
    case ie16gray:
      for (int x = 0; x < w; ++x) {
        unsigned v = s16(dec + 2 * x);
        out[2 * x] = uint8_t(v);
        out[2 * x + 1] = uint8_t(v >> 8);
      }
      break;
    default: {
      if (ph == 0 || ph == 1) {
        const int maxv = (1 << std::min(cbits_, 8)) - 1;
        for (int x = 0; x < w; ++x) {
          uint8_t g;
          if (cbits_ == 16) {
            const unsigned sv = s16(dec + 2 * spp_ * x);
            g = molli_ ? uint8_t(sv >> 4) : uint8_t(sv >> 8);
            if (ph == 0) g = molli_ ? uint8_t((sv ^ 0xFFFF) >> 4) : uint8_t((sv ^ 0xFFFF) >> 8);
          } else {
            // Levels below 8 bits spread over the whole range (15 is white, 255).
            int v = dec[spp_ * x];
            if (cbits_ < 8) v = v * 255 / maxv;
            g = uint8_t(ph == 0 ? 255 - v : v);
          }
          out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = g;
          if (m) {
            m[x] = dec[spp_ * x + 1];
            if (premultiplied_) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = Unpremultiply(g, m[x]);
          }
        }
      } else if (ph == 2 && spp_ == 1) {  // 5-5-5 in one 16-bit sample
        for (int x = 0; x < w; ++x) {
          const unsigned sv = s16(dec + 2 * x);
          out[3 * x + 2] = uint8_t((sv / 1024) * 8);
          out[3 * x + 1] = uint8_t(((sv >> 5) & 31) * 8);
          out[3 * x] = uint8_t((sv & 31) * 8);
        }
      } else if (ph == 2 && cbits_ == 8) {
        for (int x = 0; x < w; ++x) {
          const uint8_t* p = dec + spp_ * x;
          out[3 * x] = p[2];
          out[3 * x + 1] = p[1];
          out[3 * x + 2] = p[0];
          if (m) {
            m[x] = p[3];
            if (premultiplied_)
              for (int c = 0; c < 3; ++c) out[3 * x + c] = Unpremultiply(out[3 * x + c], p[3]);
          }
        }
      } else if (ph == 2) {
        for (int x = 0; x < w; ++x) {
          const uint8_t* p = dec + 2 * spp_ * x;
          out[3 * x] = p[4 + hi];
          out[3 * x + 1] = p[2 + hi];
          out[3 * x + 2] = p[hi];
          if (m) {
            m[x] = p[6 + hi];
            if (premultiplied_) {
              // Divided at the file's precision: the high bytes alone lose the faint colours.
              const unsigned a = s16(p + 6);
              for (int c = 0; c < 3; ++c) {
                const unsigned v = s16(p + 2 * c);
                out[3 * x + 2 - c] = a == 0 ? uint8_t(v >> 8) : uint8_t(std::min(65535u, (v * 65535u + a / 2) / a) >> 8);
              }
            }
          }
        }
      } else if (ph == 3) {
        const size_t n = colorMap_.size();
        for (int x = 0; x < w; ++x) {
          const size_t i = dec[spp_ * x];
          const TIEColorTriple c = i < n ? colorMap_[i] : TIEColorTriple{};
          out[3 * x] = c.b;
          out[3 * x + 1] = c.g;
          out[3 * x + 2] = c.r;
          if (m) m[x] = dec[spp_ * x + 1];
        }
      } else if (ph == 5) {
        for (int x = 0; x < w; ++x) {
          const uint8_t* p = dec + spp_ * x;
          const int k = 255 - p[3];
          out[3 * x + 2] = uint8_t((255 - p[0]) * k / 255);
          out[3 * x + 1] = uint8_t((255 - p[1]) * k / 255);
          out[3 * x] = uint8_t((255 - p[2]) * k / 255);
        }
      } else if (ph == 8) {
        for (int x = 0; x < w; ++x) LabToBGR(dec[3 * x], dec[3 * x + 1], dec[3 * x + 2], out + 3 * x);
      }
      break;
    }
  }
  std::memcpy(bmp_->RowPointer(y), out, destRow_.size());
  rowCounter_ += 1;
  pr_.Report(rowCounter_);
}

bool PageReader::ReadBlocks() {
  const bool tiled = tileW_ > 0 || tileH_ > 0;
  std::vector<int64_t> offs, counts;
  if (tiled && d_.Find(tTileOffsets)) {
    offs = d_.Array(tTileOffsets);
    counts = d_.Array(tTileByteCounts);
  } else {
    offs = d_.Array(tStripOffsets);
    counts = d_.Array(tStripByteCounts);
  }
  if (offs.empty()) return Fail(TIEFailure::BadHeader, "no strip or tile offsets");
  if (compression_ == 7) return ReadJpegBlocks(offs, counts, tiled);
  if (ycbcr_) {
    if (tiled) return Fail(TIEFailure::Unsupported, "YCbCr tiles");
    return ReadYCbCr(offs, counts);
  }

  const int w = int(width_);
  const int planes = planar_ == 2 ? spp_ : 1;
  const int bspp = planar_ == 2 ? 1 : spp_;  // samples per pixel inside one block
  const int64_t bw = tiled ? tileW_ : width_;
  int64_t bh = tiled ? tileH_ : rowsPerStrip_;
  if (!tiled && (bh <= 0 || bh > height_)) bh = height_;
  if (tiled && (tileW_ <= 0 || tileH_ <= 0 || tileW_ > 65536 || tileH_ > 65536))
    return Fail(TIEFailure::BadHeader, "tiles of " + std::to_string(tileW_) + "x" + std::to_string(tileH_));
  const int64_t across = (width_ + bw - 1) / bw;
  const int64_t down = (height_ + bh - 1) / bh;
  const int64_t needed = across * down * planes;
  if (int64_t(offs.size()) < needed)
    return Fail(TIEFailure::BadHeader, std::to_string(offs.size()) + " strips or tiles where the image needs " +
                                           std::to_string(needed));
  if (dest_ == ie1bw && tiled && (bw % 8) != 0) return Fail(TIEFailure::Unsupported, "1-bit tiles of odd width");
  if (across * planes > (1 << 16)) return Fail(TIEFailure::Unsupported, std::to_string(across) + " tiles across");

  BlockCtx ctx;
  ctx.compression = compression_;
  ctx.width = int(bw);
  ctx.rowLen = int((bw * bspp * bits_ + 7) / 8);
  ctx.fillOrder = fillOrder_;
  ctx.lzw = p_.TIFF_LZWDecoder ? p_.TIFF_LZWDecoder : DefaultTIFFDecoder;
  ctx.fax = compression_ == 2 ? TFaxMode::MH
            : compression_ == 4 ? TFaxMode::G4
            : (t4_ & 1) ? TFaxMode::G3_2D : TFaxMode::G3_1D;

  // The decoded row of the whole width, samples interleaved.
  const int sb = unpacked_ || float_ ? 1 : sampleBytes_;
  const size_t fullLen = dest_ == ie1bw ? size_t((w + 7) / 8) : size_t(w) * size_t(spp_) * size_t(sb);
  std::vector<uint8_t> full(fullLen + 8, 0);
  std::vector<uint8_t> unpack(std::max(size_t(bw) * size_t(bspp), size_t(ctx.rowLen)) + 8);
  std::vector<uint8_t> levels(float_ ? size_t(bw) * size_t(bspp) + 8 : 0);
  const bool direct = !tiled && planes == 1 && !unpacked_ && !float_ && predictor_ == 1;

  std::vector<RowSource> sources(size_t(across * planes));
  std::vector<uint8_t> data;
  // Blocks of one band do not overlap in a sound file; byte counts that make
  // them (missing counts run to the end of the file) are held to a bound.
  const int64_t bandLimit = int64_t(planes + 1) * s_.Size() + (1 << 20);
  for (int64_t by = 0; by < down; ++by) {
    int64_t bandBytes = 0;
    for (int p = 0; p < planes; ++p)
      for (int64_t bx = 0; bx < across; ++bx) {
        const size_t index = size_t(p * across * down + by * across + bx);
        if (!BlockData(index, offs, counts, data)) return false;
        bandBytes += int64_t(data.size());
        if (bandBytes > bandLimit) return Fail(TIEFailure::BadHeader, "strip or tile byte counts overlap");
        sources[size_t(p * across + bx)].Open(std::move(data), ctx);
        data = {};
      }
    const int64_t y0 = by * bh;
    const int64_t rows = std::min<int64_t>(bh, height_ - y0);
    for (int64_t r = 0; r < rows; ++r) {
      if (pr_.Aborted()) return true;
      const uint8_t* rowData = nullptr;
      for (int p = 0; p < planes; ++p)
        for (int64_t bx = 0; bx < across; ++bx) {
          RowSource& source = sources[size_t(p * across + bx)];
          const uint8_t* src = source.Next();
          if (!src)
            return Fail(source.Cut() ? TIEFailure::Truncated : TIEFailure::BadData,
                        (source.Cut() ? "strip ends before row " : "compressed data of row ") + std::to_string(y0 + r));
          if (direct) {
            rowData = src;
            continue;
          }
          const uint8_t* samples = src;
          if (unpacked_) {
            UnpackRow(src, unpack.data(), int(bw), bspp);
            samples = unpack.data();
          } else if (float_) {
            std::memcpy(unpack.data(), src, size_t(ctx.rowLen));
            FloatsToLevels(unpack.data(), levels.data(), int(bw), bspp);
            samples = levels.data();
          } else if (predictor_ == 2) {
            std::memcpy(unpack.data(), src, size_t(ctx.rowLen));
            Predict(unpack.data(), int(bw), bspp);
            samples = unpack.data();
          }
          const int64_t x0 = bx * bw;
          const int64_t n = std::min<int64_t>(bw, width_ - x0);
          if (dest_ == ie1bw) {
            std::memcpy(full.data() + x0 / 8, samples, size_t((n + 7) / 8));
          } else if (planes == 1) {
            std::memcpy(full.data() + size_t(x0) * size_t(spp_) * size_t(sb), samples,
                        size_t(n) * size_t(spp_) * size_t(sb));
          } else {
            uint8_t* dst = full.data() + (size_t(x0) * size_t(spp_) + size_t(p)) * size_t(sb);
            const size_t step = size_t(spp_) * size_t(sb);
            if (sb == 1)
              for (int64_t i = 0; i < n; ++i) dst[size_t(i) * step] = samples[i];
            else
              for (int64_t i = 0; i < n; ++i) {
                dst[size_t(i) * step] = samples[2 * i];
                dst[size_t(i) * step + 1] = samples[2 * i + 1];
              }
          }
        }
      ConvertRow(direct ? rowData : full.data(), int(y0 + r));
    }
  }
  return true;
}

bool PageReader::ReadJpegBlocks(const std::vector<int64_t>& offs, const std::vector<int64_t>& counts, bool tiled) {
  if (planar_ == 2 && spp_ > 1) return Fail(TIEFailure::Unsupported, "JPEG in separate planes");
  const int64_t bw = tiled ? tileW_ : width_;
  int64_t bh = tiled ? tileH_ : rowsPerStrip_;
  if (!tiled && (bh <= 0 || bh > height_)) bh = height_;
  if (bw <= 0 || bh <= 0) return Fail(TIEFailure::BadHeader, "tile size");
  const int64_t across = (width_ + bw - 1) / bw;
  const int64_t down = (height_ + bh - 1) / bh;
  if (int64_t(offs.size()) < across * down)
    return Fail(TIEFailure::BadHeader, std::to_string(offs.size()) + " strips or tiles where the image needs " +
                                           std::to_string(across * down));
  const std::vector<uint8_t> tables = d_.Find(tJpegTables) ? d_.Bytes(tJpegTables) : std::vector<uint8_t>();
  const bool plainRGB = !tables.empty() && photometric_ == 2;
  const int64_t blocks = across * down;
  std::vector<uint8_t> data;
  for (int64_t i = 0; i < blocks; ++i) {
    if (pr_.Aborted()) return true;
    if (!BlockData(size_t(i), offs, counts, data)) return false;
    TIEMemoryStream js(std::move(data));
    data = {};
    std::unique_ptr<TIEMemoryStream> ts;
    if (!tables.empty()) ts = std::make_unique<TIEMemoryStream>(tables);
    TIEBitmap tmp;
    TIOParamsVals jp;
    std::atomic<bool> aborted = false;
    TProgressRec jpr;
    jpr.Aborting = &aborted;
    jpr.Failure = pr_.Failure;
    ReadJPEGStream(js, ts.get(), tmp, plainRGB, false, jpr, jp);
    if (aborted || !tmp.HasPixels()) return Fail(TIEFailure::BadData, "JPEG data of block " + std::to_string(i));
    if (tmp.PixelType() != ie24bgr) tmp.SetPixelType(ie24bgr);
    const int64_t x0 = (i % across) * bw, y0 = (i / across) * bh;
    const int64_t cw = std::min<int64_t>({bw, width_ - x0, tmp.Width()});
    const int64_t ch = std::min<int64_t>({bh, height_ - y0, tmp.Height()});
    for (int64_t r = 0; r < ch; ++r) {
      const uint8_t* src = tmp.RowPointer(int(r));
      std::memcpy(destRow_.data(), src, size_t(cw) * 3);
      uint8_t* dst = bmp_->RowPointer(int(y0 + r)) + x0 * 3;
      std::memcpy(dst, destRow_.data(), size_t(cw) * 3);
      if (plainRGB)
        for (int64_t x = 0; x < cw; ++x) std::swap(dst[3 * x], dst[3 * x + 2]);
    }
    pr_.ReportPercent(int((i + 1) * 100 / blocks));
  }
  return true;
}

// YCbCr strips: data units of h x v luma samples followed by one Cb and one Cr,
// converted with the page's coefficients and reference black and white.
bool PageReader::ReadYCbCr(const std::vector<int64_t>& offs, const std::vector<int64_t>& counts) {
  int h = 2, v = 2;
  if (const TIFFEntry* e = d_.Find(530)) {
    h = int(d_.Value(*e, 0));
    v = int(d_.Value(*e, 1));
  }
  auto valid = [](int k) { return k == 1 || k == 2 || k == 4; };
  if (!valid(h) || !valid(v)) return Fail(TIEFailure::BadHeader, "YCbCr subsampling " + std::to_string(h) + "x" +
                                                                      std::to_string(v));
  double luma[3] = {0.299, 0.587, 0.114};
  if (d_.Find(529))
    for (uint32_t i = 0; i < 3; ++i) luma[i] = d_.Rational(529, i);
  double ref[6] = {0, 255, 128, 255, 128, 255};
  if (d_.Find(532))
    for (uint32_t i = 0; i < 6; ++i) ref[i] = d_.Rational(532, i);
  if (luma[1] == 0 || ref[1] == ref[0] || ref[3] == ref[2] || ref[5] == ref[4])
    return Fail(TIEFailure::BadHeader, "YCbCr coefficients");
  const int w = int(width_), hh = int(height_);
  int64_t bh = rowsPerStrip_;
  if (bh <= 0 || bh > height_) bh = height_;
  const int64_t down = (height_ + bh - 1) / bh;
  if (int64_t(offs.size()) < down)
    return Fail(TIEFailure::BadHeader, std::to_string(offs.size()) + " strips where the image needs " +
                                           std::to_string(down));
  const int unit = h * v + 2;
  const int units = (w + h - 1) / h;
  BlockCtx ctx;
  ctx.compression = compression_;
  ctx.width = units;
  ctx.rowLen = units * unit;
  ctx.fillOrder = fillOrder_;
  ctx.lzw = p_.TIFF_LZWDecoder ? p_.TIFF_LZWDecoder : DefaultTIFFDecoder;
  std::vector<std::vector<uint8_t>> rows(size_t(v), std::vector<uint8_t>(destRow_.size(), 0));
  auto convert = [&](int Y, int cb, int cr, uint8_t* out) {
    const double y = (Y - ref[0]) * 255.0 / (ref[1] - ref[0]);
    const double b = (cb - ref[4]) * 127.0 / (ref[5] - ref[4]);
    const double r = (cr - ref[2]) * 127.0 / (ref[3] - ref[2]);
    const double R = y + r * (2 - 2 * luma[0]);
    const double B = y + b * (2 - 2 * luma[2]);
    const double G = (y - luma[2] * B - luma[0] * R) / luma[1];
    auto c = [](double x) { return uint8_t(x <= 0 ? 0 : x >= 255 ? 255 : std::lround(x)); };
    out[0] = c(B);
    out[1] = c(G);
    out[2] = c(R);
  };
  RowSource src;
  std::vector<uint8_t> data;
  for (int64_t st = 0; st < down; ++st) {
    if (!BlockData(size_t(st), offs, counts, data)) return false;
    src.Open(std::move(data), ctx);
    data = {};
    const int64_t y0 = st * bh;
    const int64_t rowsHere = std::min<int64_t>(bh, height_ - y0);
    for (int64_t ur = 0; ur * v < rowsHere; ++ur) {
      if (pr_.Aborted()) return true;
      const uint8_t* u = src.Next();
      if (!u)
        return Fail(src.Cut() ? TIEFailure::Truncated : TIEFailure::BadData,
                    (src.Cut() ? "strip ends before row " : "compressed data of row ") + std::to_string(y0 + ur * v));
      for (int k = 0; k < units; ++k, u += unit)
        for (int j = 0; j < v; ++j)
          for (int i = 0; i < h && k * h + i < w; ++i) convert(u[j * h + i], u[h * v], u[h * v + 1], rows[size_t(j)].data() + 3 * (k * h + i));
      for (int j = 0; j < v; ++j) {
        const int64_t y = y0 + ur * v + j;
        if (y >= y0 + rowsHere || y >= hh) break;
        std::memcpy(bmp_->RowPointer(int(y)), rows[size_t(j)].data(), destRow_.size());
        rowCounter_ += 1;
        pr_.Report(rowCounter_);
      }
    }
  }
  return true;
}

void PageReader::Orient() {
  if (!p_.TIFF_AutoOrient || orientation_ < 2 || orientation_ > 8) return;
  TIFFOrientBitmap(*bmp_, mask_ && !mask_->IsEmpty() ? mask_ : nullptr, orientation_);
  // Delivered upright: a later save does not turn it a second time.
  p_.SetTIFF_OrientationTag(1);
}

}  // namespace

// ===========================================================================

void TIFFOrientBitmap(TIEBitmap& bmp, TIEMask* mask, int o) {
  const int W = bmp.Width(), H = bmp.Height();
  const int bpp = bmp.BitsPerPixel();
  const int rb = bmp.RowBytes();
  std::vector<uint8_t> src(size_t(rb) * size_t(H));
  for (int y = 0; y < H; ++y) std::memcpy(src.data() + size_t(y) * size_t(rb), bmp.RowPointer(y), size_t(rb));
  const bool swap = o >= 5;
  const int nw = swap ? H : W, nh = swap ? W : H;
  auto from = [&](int x, int y, int& sx, int& sy) {
    switch (o) {
      case 2: sx = W - 1 - x; sy = y; break;
      case 3: sx = W - 1 - x; sy = H - 1 - y; break;
      case 4: sx = x; sy = H - 1 - y; break;
      case 5: sx = y; sy = x; break;
      case 6: sx = y; sy = H - 1 - x; break;
      case 7: sx = W - 1 - y; sy = H - 1 - x; break;
      default: sx = W - 1 - y; sy = x; break;  // 8
    }
  };
  const TIEPixelType type = bmp.PixelType();
  std::vector<TIEColorTriple> pal;
  for (int i = 0; i < bmp.PaletteSize(); ++i) pal.push_back(bmp.PaletteEntry(i));
  bmp.AllocatePixels(nw, nh, type);
  for (int i = 0; i < int(pal.size()); ++i) bmp.SetPaletteEntry(i, pal[size_t(i)]);
  std::vector<uint8_t> row(size_t(bmp.RowBytes()));
  const int bytes = bpp / 8;
  for (int y = 0; y < nh; ++y) {
    std::fill(row.begin(), row.end(), 0);
    for (int x = 0; x < nw; ++x) {
      int sx, sy;
      from(x, y, sx, sy);
      const uint8_t* s = src.data() + size_t(sy) * size_t(rb);
      if (bpp == 1) {
        if ((s[sx >> 3] >> (7 - (sx & 7))) & 1) row[size_t(x >> 3)] |= uint8_t(0x80 >> (x & 7));
      } else {
        std::memcpy(row.data() + size_t(x) * size_t(bytes), s + size_t(sx) * size_t(bytes), size_t(bytes));
      }
    }
    std::memcpy(bmp.RowPointer(y), row.data(), row.size());
  }
  if (mask && !mask->IsEmpty()) {
    TIEMask old;
    old.AllocateBits(W, H, 8);
    for (int y = 0; y < H; ++y) std::memcpy(old.ScanLine(y), mask->ScanLine(y), size_t(W));
    mask->AllocateBits(nw, nh, 8);
    for (int y = 0; y < nh; ++y)
      for (int x = 0; x < nw; ++x) {
        int sx, sy;
        from(x, y, sx, sy);
        mask->ScanLine(y)[x] = old.ScanLine(sy)[sx];
      }
  }
}

int TIFFReadPageAt(TIEStream& stream, int64_t base, const TIFFHeader& header, uint64_t dirOffset,
                   TIEBitmap* bitmap, TIOParamsVals& params, TProgressRec& progress, TIEMask* mask,
                   const TIFFReadFlags& flags) {
  TIFFDirectory d(stream, header.LittleEndian, base, header.Big);
  if (dirOffset > uint64_t(INT64_MAX / 2) || !d.Load(int64_t(dirOffset))) {
    progress.Fail(TIEFailure::Truncated, "directory past the end of the file");
    return 0;
  }
  PageReader r(stream, d, params, progress, bitmap, mask, flags, base);
  r.Run();
  return 1;
}

int TIFFReadStream(TIEStream& stream, TIEBitmap* bitmap, TIOParamsVals* params, TProgressRec& progress,
                   TIEMask* mask, const TIFFReadFlags& flags) {
  const int64_t base = flags.OffsetsFromPosition ? stream.Position() : 0;
  TIFFHeader header;
  if (!TIFFReadHeader(stream, base, header)) {
    progress.Fail(TIEFailure::BadHeader, "not a TIFF byte order");
    return 0;
  }
  if (header.First == 0) return 0;
  const std::vector<uint64_t> dirs = TIFFWalkChain(stream, base, header);
  const int count = int(dirs.size());
  if (!params) return count;
  params->TIFF_IFDCount = count;
  const int page = params->TIFF_PageIndex;
  if (page < 0 || page >= count) {
    progress.Fail(TIEFailure::NoSuchImage, "page " + std::to_string(page) + " of " + std::to_string(count));
    return count;
  }
  TIFFReadPageAt(stream, base, header, dirs[size_t(page)], bitmap, *params, progress, mask, flags);
  return count;
}

int TIFFCountPages(TIEStream& stream) {
  std::atomic<bool> aborted = false;
  TProgressRec pr;
  pr.Aborting = &aborted;
  return TIFFReadStream(stream, nullptr, nullptr, pr, nullptr, TIFFReadFlags{false, false, true, true});
}

// ===========================================================================
// Format descriptor

namespace {

void TIFFCodecRead(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                   bool paramsOnly, TIEMask* mask) {
  TIFFReadFlags flags;
  flags.OffsetsFromPosition = true;
  flags.ParamsOnly = paramsOnly;
  flags.NoAlpha = mask == nullptr;
  TIFFReadStream(stream, &bitmap, &params, progress, mask, flags);
}

void TIFFCodecWrite(TIEStream& stream, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
                    TIEMask*) {
  TIFFWriteStream(stream, false, bitmap, progress, params);
}

// A byte order mark with more than the 8-byte header behind it.
bool TIFFProbe(TIEStream& stream) {
  uint8_t h[9];
  if (stream.Read(h, 9) != 9) return false;
  return (h[0] == 'I' && h[1] == 'I') || (h[0] == 'M' && h[1] == 'M');
}

// Pages as a sequence: the chain is walked once at open, and each page is read
// straight from its directory, so reading every page costs each page once.
class TIFFSequence : public TIEImageSequence {
 public:
  TIFFSequence(std::unique_ptr<TIEStream> s, const TIFFHeader& header, std::vector<uint64_t> dirs, std::string cut,
               TIOParamsVals& params)
      : s_(std::move(s)), header_(header), dirs_(std::move(dirs)), cut_(std::move(cut)), lzw_(params.TIFF_LZWDecoder),
        native_(params.NativePixelFormat), autoOrient_(params.TIFF_AutoOrient) {}
  int Count() override { return int(dirs_.size()); }
  bool Layout(int index, TIEFrameInfo& info) override {
    if (index < 0 || index >= Count()) return false;
    TIFFDirectory d(*s_, header_.LittleEndian, 0, header_.Big);
    if (d.Load(int64_t(dirs_[size_t(index)]))) {
      info.Width = int(std::clamp<int64_t>(d.Int(tWidth, 0), 0, INT32_MAX));
      info.Height = int(std::clamp<int64_t>(d.Int(tHeight, 0), 0, INT32_MAX));
      // A page turned upright by a quarter turn reads with its sides exchanged.
      const int64_t orientation = d.Int(tOrientation, 1);
      if (autoOrient_ && orientation >= 5 && orientation <= 8) std::swap(info.Width, info.Height);
    }
    return true;
  }
  // A cut file loses the pages whose directories lie past its end, and the page
  // whose pixel data the cut runs through.
  TIEEarlyEnd EarlyEnd() override {
    TIEEarlyEnd end;
    end.FirstLost = Count();
    const int64_t size = s_->Size();
    for (int i = 0; i < Count(); ++i) {
      TIFFDirectory d(*s_, header_.LittleEndian, 0, header_.Big);
      if (!d.Load(int64_t(dirs_[size_t(i)]))) continue;
      const bool tiled = d.Find(tTileOffsets) != nullptr;
      const std::vector<int64_t> offs = d.Array(tiled ? tTileOffsets : tStripOffsets);
      const std::vector<int64_t> counts = d.Array(tiled ? tTileByteCounts : tStripByteCounts);
      for (size_t k = 0; k < offs.size() && k < counts.size(); ++k) {
        if (offs[k] >= 0 && counts[k] > 0 && offs[k] + counts[k] > size) {
          end.FirstLost = i;
          end.Why.Reason = TIEFailure::Truncated;
          end.Why.Detail = "the file ends inside page " + std::to_string(i + 1);
          return end;
        }
      }
    }
    if (!cut_.empty()) {
      end.Why.Reason = TIEFailure::Truncated;
      end.Why.Detail = cut_;
    }
    return end;
  }
  bool Read(int index, TIEBitmap& bitmap, TIOParamsVals& params, TProgressRec& progress,
            TIEFrameInfo* info) override {
    if (index < 0 || index >= Count()) {
      progress.Fail(TIEFailure::NoSuchImage, "page " + std::to_string(index) + " of " + std::to_string(Count()));
      return false;
    }
    if (lzw_ && !params.TIFF_LZWDecoder) params.TIFF_LZWDecoder = lzw_;
    params.TIFF_PageIndex = index;
    params.TIFF_IFDCount = Count();
    params.NativePixelFormat = params.NativePixelFormat || native_;
    params.TIFF_AutoOrient = params.TIFF_AutoOrient || autoOrient_;
    TIEMask mask;
    bitmap.DropAlphaPlane();
    IEGuardAllocation(progress, [&] {
      TIFFReadPageAt(*s_, 0, header_, dirs_[size_t(index)], &bitmap, params, progress, &mask, TIFFReadFlags{});
      if (!progress.Aborted() && !mask.IsEmpty() && bitmap.HasPixels()) mask.CopyToAlpha(bitmap);
    });
    if (progress.Aborted()) return false;
    params.FileFormat = ioTIFF;
    // A page without a usable resolution gets the default one.
    if (params.ResolutionX() < 2) params.SetResolutionX(DefaultResolutionX);
    if (params.ResolutionY() < 2) params.SetResolutionY(DefaultResolutionY);
    if (info) info->DelayMs = 100;
    return true;
  }

 private:
  std::unique_ptr<TIEStream> s_;
  TIFFHeader header_;
  std::vector<uint64_t> dirs_;
  std::string cut_;
  TTIFFLZWDecoder lzw_;
  bool native_, autoOrient_;
};

std::unique_ptr<TIEImageSequence> TIFFOpenSequence(std::unique_ptr<TIEStream> stream, const std::string&,
                                                   TIOParamsVals& params, TProgressRec& progress) {
  TIFFHeader header;
  if (!TIFFReadHeader(*stream, 0, header)) {
    progress.Fail(TIEFailure::BadHeader, "not a TIFF byte order");
    return nullptr;
  }
  std::string cut;
  std::vector<uint64_t> dirs = header.First ? TIFFWalkChain(*stream, 0, header, &cut) : std::vector<uint64_t>();
  if (dirs.empty()) {
    if (!cut.empty()) progress.Fail(TIEFailure::Truncated, cut);
    else progress.Fail(TIEFailure::BadHeader, "no image directory");
    return nullptr;
  }
  return std::make_unique<TIFFSequence>(std::move(stream), header, std::move(dirs), std::move(cut), params);
}

void TIFFStartup() {
  DefaultTIFFDecoder = &TIFFLZWDecode;
  DefaultTIFFEncoder = &TIFFLZWEncode;
  SetExifCodec(&TIFFReadExifBlock, &TIFFBuildExifBlock);
}

}  // namespace

const TIEFormatDescriptor& TIFFFormat() {
  static const TIEFormatDescriptor d = [] {
    TIEFormatDescriptor f;
    f.Code = ioTIFF;
    f.Title = "TIFF Bitmap";
    f.Suffixes = "TIF;TIFF;FAX;G3N;G3F";
    f.OptionsPage = 8;
    f.Probe = &TIFFProbe;
    f.ProbeOrder = 25;
    f.Read = &IEGuardedRead<&TIFFCodecRead>;
    f.Write = &TIFFCodecWrite;
    f.OpenSequence = &IEGuardedOpen<&TIFFOpenSequence>;
    f.OpenSequenceWriter = &TIFFOpenPagesWriter;
    f.Fit = &TIFFFit;
    f.Startup = &TIFFStartup;
    f.ReaderHasMask = true;
    f.StreamHeaderTag = "TIFF";
    f.CountField = &TIOParamsVals::TIFF_IFDCount;
    f.DefaultDelayMs = 100;
    f.ShowsAsFrames = true;
    return f;
  }();
  return d;
}

}  // namespace tavrelo
