// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/jpeg2000.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "formats/format_list.h"
#include "formats/oracle.h"
#include "image/settings.h"

namespace tavrelo {
namespace {

using testing::CorpusDir;
using testing::RgbaImage;
using testing::RunCommand;

// Holds everything one read fills in. The progress record points at aborted and failure, so a test
// checks aborted to learn whether the reader gave up and checks failure to learn why.
struct Load {
  TIEBitmap bmp;
  TIOParamsVals params;
  TIEMask mask;
  std::atomic<bool> aborted = false;
  TIEFailureInfo failure;
};

// Points the progress record at this load's own flag and failure record and always passes the
// mask. With paramsOnly set, only the header is read and the bitmap gets no pixels, as the
// header-only test checks.
void ReadBytes(const std::vector<uint8_t>& bytes, Load& out, bool paramsOnly = false) {
  TIEMemoryStream s(bytes);
  TProgressRec progress;
  progress.Aborting = &out.aborted;
  progress.Failure = &out.failure;
  ReadJ2KStream(s, out.bmp, out.params, progress, paramsOnly, &out.mask);
}

// Writes into a fresh memory stream with its own abort flag. An abort counts as a non-fatal test
// failure that shows the writer's message, and the bytes written so far are still returned. The
// writer may change params, so callers can inspect what was actually written.
std::vector<uint8_t> Encode(TIEBitmap& bmp, TIOParamsVals& params, TJ2KContainer kind) {
  TIEMemoryStream out;
  std::atomic<bool> aborted = false;
  TIEFailureInfo failure;
  TProgressRec progress;
  progress.Aborting = &aborted;
  progress.Failure = &failure;
  WriteJ2KStream(out, bmp, params, kind, progress);
  EXPECT_FALSE(aborted) << failure.Text();
  return out.Data();
}

// Puts the encoded bytes on disk so the outside decoders, which take paths, can open them.
void Save(const std::string& path, const std::vector<uint8_t>& bytes) {
  WriteWholeFile(path, bytes.data(), bytes.size());
}

// A picture with gradients, edges and a checker so that every coding pass has work.
void MakePicture(TIEBitmap& bmp, int w, int h) {
  // The first byte of each pixel ramps with x and the second with y, each from 0 to 255. The third
  // alternates between 200 and 30 in 8×8 cells. For example, with w = 40 and x = 39 the first byte
  // is 39*255/39 = 255. The max(1, …) keeps a width or height of 1 from dividing by zero.
  bmp.AllocatePixels(w, h, ie24bgr);
  for (int y = 0; y < h; ++y) {
    uint8_t* r = bmp.RowPointer(y);
    for (int x = 0; x < w; ++x) {
      r[3 * x] = uint8_t(x * 255 / std::max(1, w - 1));
      r[3 * x + 1] = uint8_t(y * 255 / std::max(1, h - 1));
      r[3 * x + 2] = uint8_t(((x / 8 + y / 8) % 2) ? 200 : 30);
    }
  }
}

// Reads a PNM or PAM file of the tools (P5, P6, P7; maxval up to 65535) as RGBA,
// keeping the top 8 bits of each sample (samples of fewer bits spread over 0 to
// 255, as viewers show them). A PAM's alpha channel (depth 2 or 4) is kept.
bool ReadPnm(const std::string& path, RgbaImage& out, int* maxvalOut = nullptr) {
  std::ifstream f(path, std::ios::binary);
  std::string magic;
  if (!(f >> magic)) return false;
  int w = 0, h = 0, maxval = 0, depth = 0;
  // Returns the next whitespace-separated token. A token beginning with '#' starts a comment, so
  // the rest of that line is dropped and reading goes on. The operator >> never yields an empty
  // token, so t[0] always exists.
  auto token = [&](std::string& t) {
    while (f >> t) {
      if (t[0] != '#') return true;
      std::getline(f, t);
    }
    return false;
  };
  std::string t;
  if (magic == "P7") {
    // PAM headers are KEY value pairs up to ENDHDR. A TUPLTYPE value may contain spaces, so the
    // whole rest of its line is consumed instead of a single token.
    while (token(t) && t != "ENDHDR") {
      std::string v;
      if (t == "TUPLTYPE") {
        std::getline(f, v);
        continue;
      }
      token(v);
      if (t == "WIDTH") w = std::stoi(v);
      if (t == "HEIGHT") h = std::stoi(v);
      if (t == "DEPTH") depth = std::stoi(v);
      if (t == "MAXVAL") maxval = std::stoi(v);
    }
  } else if (magic == "P5" || magic == "P6") {
    // P5 holds one grey sample per pixel and P6 holds three colour samples.
    depth = magic == "P5" ? 1 : 3;
    token(t), w = std::stoi(t);
    token(t), h = std::stoi(t);
    token(t), maxval = std::stoi(t);
  } else {
    return false;
  }
  // Consumes the single whitespace byte that ends the header. Without it, that byte would be read
  // as the first sample.
  f.get();
  if (w <= 0 || h <= 0 || depth <= 0 || maxval <= 0) return false;
  // bits is the smallest count that holds maxval: 255 gives 8, 4095 gives 12, 65535 gives 16 and
  // 15 gives 4.
  int bits = 0;
  while ((1 << bits) <= maxval) ++bits;
  // Samples above 8 bits take two bytes, most significant first, as the value is assembled below.
  const int bytes = maxval > 255 ? 2 : 1;
  std::vector<uint8_t> raw(size_t(w) * h * depth * bytes);
  if (!f.read(reinterpret_cast<char*>(raw.data()), std::streamsize(raw.size()))) return false;
  out.width = w;
  out.height = h;
  // Starts every byte at 255 so alpha stays opaque when the file has no alpha channel.
  out.rgba.assign(size_t(w) * h * 4, 255);
  // Depth 1 or 2 is grey and depth 3 or 4 is colour. Depths 2 and 4 carry alpha as the last sample
  // of each tuple.
  const int colour = depth >= 3 ? 3 : 1;
  const bool alpha = depth == 2 || depth == 4;
  for (size_t p = 0; p < size_t(w) * h; ++p) {
    for (int c = 0; c < (alpha ? 4 : 3); ++c) {
      // Alpha (c == 3) comes from the tuple's last sample. Colour channels come from sample c, and
      // grey repeats sample 0 into R, G and B. For example, with depth 2, pixel 1 and alpha, the
      // index is (1*2 + 1)*bytes.
      const size_t i = (p * depth + size_t(c == 3 ? depth - 1 : colour == 3 ? c : 0)) * bytes;
      const unsigned v = bytes == 2 ? unsigned(raw[i] << 8 | raw[i + 1]) : raw[i];
      // Wide samples keep their top 8 bits, so 4095 at 12 bits becomes 4095 >> 4 = 255. Narrow
      // samples are rescaled with rounding: at maxval 15, the value 15 gives (3825 + 7)/15 = 255
      // and the value 1 gives (255 + 7)/15 = 17.
      out.rgba[p * 4 + c] = uint8_t(bits >= 8 ? v >> (bits - 8) : (v * 255 + unsigned(maxval) / 2) / unsigned(maxval));
    }
  }
  if (maxvalOut) *maxvalOut = maxval;
  return true;
}

// Decodes with the library's own command-line decoder, sub-sampled components
// brought to full size.
bool ToolDecode(const std::string& path, RgbaImage& out) {
  // The PNM route counts only if the tool exits with 0 and ReadPnm also accepts its output. Any
  // other outcome falls through to the PGX route.
  const std::string pnm = testing::TempDir() + "/tool.pnm";
  if (RunCommand("opj_decompress -upsample -i '" + path + "' -o '" + pnm + "' >/dev/null 2>&1") == 0 &&
      ReadPnm(pnm, out))
    return true;
  // PNM stops at 16 bits; the first component as PGX covers the wider grey ones.
  const std::string dir = testing::TempDir();
  // tool_0.pgx is read as the first component's file. No other component is looked at, so this
  // route yields grey only.
  const std::string pgx = dir + "/tool.pgx", first = dir + "/tool_0.pgx";
  if (RunCommand("opj_decompress -upsample -i '" + path + "' -o '" + pgx + "' >/dev/null 2>&1") != 0) return false;
  std::ifstream f(first, std::ios::binary);
  std::string header;
  // Only headers beginning "PG ML" are accepted, and samples are then assembled with the most
  // significant byte first.
  if (!std::getline(f, header) || header.rfind("PG ML", 0) != 0) return false;
  std::istringstream h(header.substr(5));
  char sign = 0;
  int prec = 0, w = 0, hgt = 0;
  // The header carries a sign character, a precision, a width and a height. Limiting the precision
  // to 1 to 32 keeps every 64-bit shift below defined.
  if (!(h >> sign >> prec >> w >> hgt) || prec < 1 || prec > 32 || w <= 0 || hgt <= 0) return false;
  const int bytes = prec <= 8 ? 1 : prec <= 16 ? 2 : 4;
  std::vector<uint8_t> raw(size_t(w) * hgt * bytes);
  if (!f.read(reinterpret_cast<char*>(raw.data()), std::streamsize(raw.size()))) return false;
  out.width = w;
  out.height = hgt;
  out.rgba.assign(size_t(w) * hgt * 4, 255);
  for (size_t p = 0; p < size_t(w) * hgt; ++p) {
    uint64_t v = 0;
    for (int b = 0; b < bytes; ++b) v = v << 8 | raw[p * bytes + b];
    // Adding half the range and masking maps signed samples onto the unsigned range. At 8 bits, a
    // stored 0x80 (−128) becomes 0x100 & 0xFF = 0, 0 becomes 128, and 127 becomes 255. At 12 bits
    // in two bytes, 0xF800 (−2048) becomes 0.
    if (sign == '-') v = (v + (uint64_t(1) << (prec - 1))) & ((uint64_t(1) << prec) - 1);
    const uint64_t top = (uint64_t(1) << prec) - 1;
    // Uses the same rule as ReadPnm: keep the top 8 bits, or rescale with rounding below 8 bits.
    const uint8_t g = uint8_t(prec >= 8 ? v >> (prec - 8) : (v * 255 + top / 2) / top);
    out.rgba[p * 4] = out.rgba[p * 4 + 1] = out.rgba[p * 4 + 2] = g;
  }
  return true;
}

// Both OpenJPEG programs are needed; every test that calls this is skipped when either is missing.
bool HaveTools() { return testing::HaveProgram("opj_decompress") && testing::HaveProgram("opj_compress"); }

TEST(Jpeg2000Conformance, CorpusDecodesLikeTheLibraryTools) {
  if (!HaveTools()) GTEST_SKIP() << "OpenJPEG tools missing";
  const auto files = testing::ListFiles(CorpusDir() + "/pillow", {".jp2", ".j2k", ".jpc", ".j2c"});
  // Requires a corpus of at least 20 files so that the test means something.
  ASSERT_GE(files.size(), 20u);
  const auto pillow = testing::PillowDecodeMany(files);
  int compared = 0, failed = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    Load ld;
    ReadBytes(ReadWholeFile(f), ld);
    RgbaImage tool;
    // The tool's verdict decides the case. If the tool cannot produce a picture, our reader must
    // abort and give a reason.
    if (!ToolDecode(f, tool)) {
      // Neither decoder makes a picture of it: we fail with a reason.
      EXPECT_TRUE(ld.aborted);
      EXPECT_NE(ld.failure.Reason, TIEFailure::None);
      ++failed;
      continue;
    }
    ASSERT_FALSE(ld.aborted) << ld.failure.Text();
    const RgbaImage ours = testing::ToRgba(ld.bmp);
    // sYCC pictures: the tool converts at full precision with its own rounding.
    const int tolerance = f.find("ycbc") != std::string::npos ? 3 : 0;
    // MaxDiff is checked from both sides because a negative result would otherwise pass the upper
    // bound.
    EXPECT_LE(testing::MaxDiff(ours, tool, false), tolerance);
    EXPECT_GE(testing::MaxDiff(ours, tool, false), 0);
    auto it = pillow.find(f);
    // Pillow is consulted only when it decoded the file and the samples are at most 8 bits.
    if (it != pillow.end() && ld.params.BitsPerSample <= 8) {
      EXPECT_GE(testing::MaxDiff(ours, it->second, false), 0);
      EXPECT_LE(testing::MaxDiff(ours, it->second, false), tolerance);
    }
    ++compared;
  }
  // Both minimums guard against a corpus that silently loses its readable or its broken files.
  EXPECT_GE(compared, 12);
  EXPECT_GE(failed, 5);
}

// Opacity components and low depths as the OpenJPEG tools (from PNG and raw
// sources) and Pillow write them: RGBA and grey with alpha in both kinds, 4-bit
// grey; read as the tool's decoder, Pillow and (for JP2 files, whose channel
// definition it reads) ImageMagick show them.
TEST(Jpeg2000Conformance, AlphaAndLowDepthsReadLikeTheTools) {
  if (!HaveTools()) GTEST_SKIP() << "OpenJPEG tools missing";
  const std::string dir = testing::TempDir();
  // The RGBA source is a 37×21 gradient with alpha, and Pillow derives the LA source from it. The
  // raw file holds one 4-bit grey byte per pixel with value (x + y) % 16.
  const std::string rgba = dir + "/rgba.png", la = dir + "/la.png", raw = dir + "/grey4.raw";
  ASSERT_TRUE(testing::MakeGradientPng(rgba, 37, 21, true));
  // Besides the sources, Pillow writes its own RGBA JP2 and LA J2K, so files from both encoders
  // are read.
  ASSERT_TRUE(testing::RunPillow(
      "im = Image.open(sys.argv[1] + '/rgba.png')\n"
      "im.convert('LA').save(sys.argv[1] + '/la.png')\n"
      "im.save(sys.argv[1] + '/pil_rgba.jp2')\n"
      "im.convert('LA').save(sys.argv[1] + '/pil_la.j2k')\n"
      "open(sys.argv[1] + '/grey4.raw', 'wb').write(bytes((x + y) % 16 for y in range(21) for x in range(37)))\n",
      dir));
  std::vector<std::string> files = {dir + "/pil_rgba.jp2", dir + "/pil_la.j2k"};
  for (const auto& [out, from] : std::vector<std::pair<std::string, std::string>>{
           {"rgba.jp2", rgba}, {"rgba.j2k", rgba}, {"la.jp2", la}, {"la.j2k", la}}) {
    // Each PNG source is encoded as both JP2 and J2K with -n 2.
    ASSERT_EQ(RunCommand("opj_compress -n 2 -i '" + from + "' -o '" + dir + "/" + out + "' >/dev/null 2>&1"), 0) << out;
    files.push_back(dir + "/" + out);
  }
  for (const char* out : {"grey4.j2k", "grey4.jp2"}) {
    // -F describes the headerless input to the tool: 37 wide, 21 high, one component, 4 bits,
    // unsigned.
    ASSERT_EQ(
        RunCommand("opj_compress -n 2 -F 37,21,1,4,u -i '" + raw + "' -o '" + dir + "/" + out + "' >/dev/null 2>&1"),
        0);
    files.push_back(dir + "/" + out);
  }
  const auto pillow = testing::PillowDecodeMany(files);
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    Load ld;
    ReadBytes(ReadWholeFile(f), ld);
    ASSERT_FALSE(ld.aborted) << ld.failure.Text();
    const bool grey4 = f.find("grey4") != std::string::npos;
    // Every file except the 4-bit grey ones carries opacity, so only those may come back without a
    // mask.
    EXPECT_EQ(ld.mask.IsEmpty(), grey4);
    const RgbaImage ours = testing::ToRgba(ld.bmp, ld.mask.IsEmpty() ? nullptr : &ld.mask);
    RgbaImage tool;
    ASSERT_TRUE(ToolDecode(f, tool));
    EXPECT_EQ(testing::MaxShownDiff(ours, tool), 0);
    // Pillow shifts 4-bit samples left by 4 (white is 240).
    if (pillow.count(f) && !grey4) EXPECT_EQ(testing::MaxShownDiff(ours, pillow.at(f)), 0);
    RgbaImage magick;
    // ImageMagick judges the JP2 files and both grey4 files, including the J2K one.
    if (f.find(".jp2") != std::string::npos || grey4) {
      ASSERT_TRUE(testing::MagickDecodeRgba(f, ours.width, ours.height, magick));
      EXPECT_EQ(testing::MaxShownDiff(ours, magick), 0);
    }
    // Pixel 15 of row 0 has level (15 + 0) % 16 = 15, the top of the 4-bit range, which must scale
    // to 255.
    if (grey4) EXPECT_EQ(ours.rgba[4 * 15], 255);  // level 15 is white
  }
}

// Describes one tool-encoded case. The name is the output file, whose extension selects the
// container for the tool. Colour selects P6 or P5, maxval sets the sample depth, and options are
// appended to the tool's command line.
struct ToolCase {
  const char* name;
  bool colour;
  int maxval;
  const char* options;
};

TEST(Jpeg2000Conformance, ToolEncodedFilesDecodeTheSame) {
  if (!HaveTools()) GTEST_SKIP() << "OpenJPEG tools missing";
  const std::string dir = testing::TempDir();
  // Source pictures: 8-bit colour, 8-, 12- and 16-bit grey, odd sizes.
  auto writeSource = [&](const std::string& path, bool colour, int maxval, int w, int h) {
    std::ofstream f(path, std::ios::binary);
    f << (colour ? "P6" : "P5") << "\n" << w << " " << h << "\n" << maxval << "\n";
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < (colour ? 3 : 1); ++c) {
          // Mixes x and y ramps, a per-channel shift and a 5×7 checker worth 900, then reduces the
          // result mod maxval + 1 so it fits. For example, at 8 bits the 900 term wraps around.
          const unsigned v = unsigned((x * 7 + y * 3 + c * 50 + ((x / 5 + y / 7) % 2) * 900) % (maxval + 1));
          // Above 255, samples are written as two bytes with the high byte first, matching how
          // ReadPnm reads them back.
          if (maxval > 255) f.put(char(v >> 8));
          f.put(char(v & 0xFF));
        }
  };
  const ToolCase cases[] = {
      {"lossless.jp2", true, 255, ""},
      {"lossless.j2k", true, 255, ""},
      {"lossy.jp2", true, 255, "-r 30"},
      {"lossy97.j2k", true, 255, "-I -r 20,10"},
      {"layers.jpc", true, 255, "-r 40,20,10 -n 3"},
      {"rlcp.j2c", true, 255, "-p RLCP -n 4"},
      {"rpcl.jp2", true, 255, "-p RPCL -t 32,32"},
      {"pcrl.j2k", true, 255, "-p PCRL -t 48,32"},
      {"cprl.j2k", true, 255, "-p CPRL -b 16,16"},
      {"nomct.jp2", true, 255, "-mct 0"},
      {"subsampled.j2k", true, 255, "-s 2,2"},
      {"offset.j2k", true, 255, "-d 5,3"},
      {"grey.jp2", false, 255, ""},
      {"grey_lossy.j2k", false, 255, "-r 15"},
      {"grey12.j2k", false, 4095, ""},
      {"grey16.jp2", false, 65535, ""},
      {"grey16_lossy.j2k", false, 65535, "-r 25 -p RLCP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = dir + "/src_" + c.name + (c.colour ? ".ppm" : ".pgm");
    // The 97×61 size is odd in both directions, so edge tiles and blocks are partial.
    writeSource(src, c.colour, c.maxval, 97, 61);
    const std::string enc = dir + "/" + c.name;
    ASSERT_EQ(RunCommand("opj_compress -i '" + src + "' -o '" + enc + "' " + c.options + " >/dev/null 2>&1"), 0);
    RgbaImage tool;
    ASSERT_TRUE(ToolDecode(enc, tool));
    Load ld;
    ReadBytes(ReadWholeFile(enc), ld);
    ASSERT_FALSE(ld.aborted) << ld.failure.Text();
    EXPECT_EQ(ld.params.SamplesPerPixel, c.colour ? 3 : 1);
    // Derives the expected depth from maxval as ReadPnm does: 255 gives 8, 4095 gives 12 and 65535
    // gives 16.
    int bits = 0;
    while ((1 << bits) <= c.maxval) ++bits;
    EXPECT_EQ(ld.params.BitsPerSample, bits);
    EXPECT_EQ(testing::MaxDiff(testing::ToRgba(ld.bmp), tool, false), 0);
    // Only cases with no options are lossless, so only they are also checked against the source
    // samples.
    if (std::string(c.options).empty()) {
      // Lossless: the top 8 bits of the source samples themselves.
      RgbaImage source;
      ASSERT_TRUE(ReadPnm(src, source));
      EXPECT_EQ(testing::MaxDiff(testing::ToRgba(ld.bmp), source, false), 0);
    }
  }
}

TEST(Jpeg2000Read, HeaderOnlyAndSignatures) {
  TIEBitmap src;
  MakePicture(src, 40, 30);
  TIOParamsVals wp;
  // Both containers are written from the same default parameters.
  const auto jp2 = Encode(src, wp, TJ2KContainer::JP2);
  const auto j2k = Encode(src, wp, TJ2KContainer::CodeStream);
  TIEMemoryStream s1(jp2), s2(j2k);
  // Each probe accepts only its own kind, and probing leaves the stream position at 0 so a reader
  // can start from the beginning.
  EXPECT_TRUE(IsJP2Stream(s1));
  EXPECT_FALSE(IsJ2KStream(s1));
  EXPECT_TRUE(IsJ2KStream(s2));
  EXPECT_FALSE(IsJP2Stream(s2));
  EXPECT_EQ(s1.Position(), 0);

  Load ld;
  // A value set before the read shows that a header-only read replaces it with DefaultResolutionX.
  ld.params.SetResolutionX(72);
  ReadBytes(jp2, ld, true);
  ASSERT_FALSE(ld.aborted);
  EXPECT_EQ(ld.params.PixelWidth, 40);
  EXPECT_EQ(ld.params.PixelHeight, 30);
  EXPECT_EQ(ld.params.SamplesPerPixel, 3);
  EXPECT_EQ(ld.params.ResolutionX(), DefaultResolutionX);
  EXPECT_FALSE(ld.bmp.HasPixels());

  // Neither signature: refused before the library sees it.
  Load junk;
  std::vector<uint8_t> bytes(j2k);
  // Changing the second byte breaks the code stream's opening FF 4F marker, so neither probe
  // matches.
  bytes[1] = 0x4E;
  ReadBytes(bytes, junk);
  EXPECT_TRUE(junk.aborted);
  EXPECT_EQ(junk.failure.Reason, TIEFailure::UnknownFormat);
  EXPECT_FALSE(junk.bmp.HasPixels());

  // Read from the middle of a larger stream (the library's offsets are relative).
  std::vector<uint8_t> framed(17, 0xAA);
  framed.insert(framed.end(), jp2.begin(), jp2.end());
  TIEMemoryStream fs(framed);
  fs.SetPosition(17);
  Load mid;
  TProgressRec progress;
  progress.Aborting = &mid.aborted;
  ReadJ2KStream(fs, mid.bmp, mid.params, progress, false);
  ASSERT_FALSE(mid.aborted);
  EXPECT_EQ(testing::MaxDiff(testing::ToRgba(mid.bmp), testing::ToRgba(src), false), 0);
}

TEST(Jpeg2000Read, TruncatedAndDamagedStreamsFailCleanly) {
  TIEBitmap src;
  MakePicture(src, 120, 90);
  TIOParamsVals wp;
  for (auto kind : {TJ2KContainer::JP2, TJ2KContainer::CodeStream}) {
    const auto full = Encode(src, wp, kind);
    // Cut points at 4 and 12 bytes fall inside the signature, 40 falls in the header, a third of
    // the file falls in the data, and the last cut loses only 3 bytes.
    for (size_t keep : {size_t(4), size_t(12), size_t(40), full.size() / 3, full.size() - 3}) {
      SCOPED_TRACE(keep);
      Load ld;
      ReadBytes(std::vector<uint8_t>(full.begin(), full.begin() + std::ptrdiff_t(keep)), ld);
      EXPECT_TRUE(ld.aborted);
      EXPECT_NE(ld.failure.Reason, TIEFailure::None);
      EXPECT_FALSE(ld.bmp.HasPixels());
      // Past the signature the library's own message is the detail, and a cut
      // in the boxes or the tiles reads as truncated data.
      if (keep >= 12) {
        EXPECT_FALSE(ld.failure.Detail.empty());
        EXPECT_EQ(ld.failure.Detail.find("failed"), std::string::npos) << ld.failure.Detail;
        EXPECT_NE(ld.failure.Detail, "unreadable header");
      }
      if (keep > 12) EXPECT_EQ(ld.failure.Reason, TIEFailure::Truncated) << ld.failure.Detail;
    }
  }
  // A header that claims a picture far larger than the data could hold.
  auto big = Encode(src, wp, TJ2KContainer::CodeStream);
  // SIZ: marker at 2, length at 4, Rsiz at 6, Xsiz at 8, Ysiz at 12.
  for (int i : {8, 12}) big[size_t(i)] = 0x00, big[size_t(i) + 1] = 0xF0;
  Load ld;
  ReadBytes(big, ld);
  EXPECT_TRUE(ld.aborted);
  EXPECT_NE(ld.failure.Reason, TIEFailure::None);
}

TEST(Jpeg2000Write, RoundTripsThroughTheToolsPillowAndUs) {
  if (!HaveTools()) GTEST_SKIP() << "OpenJPEG tools missing";
  TIEBitmap src;
  MakePicture(src, 75, 53);
  const RgbaImage want = testing::ToRgba(src);
  // The grey reference feeds IEGrey the first three RGBA bytes in reverse order, then writes the
  // result into all three channels.
  RgbaImage wantGrey = want;
  for (size_t i = 0; i < wantGrey.rgba.size(); i += 4) {
    const int g = IEGrey({wantGrey.rgba[i + 2], wantGrey.rgba[i + 1], wantGrey.rgba[i]});
    wantGrey.rgba[i] = wantGrey.rgba[i + 1] = wantGrey.rgba[i + 2] = uint8_t(g);
  }
  // Model 0 is compared with the grey reference and one sample, model 1 with three samples, and
  // model 2 is given a looser tool tolerance. A rate of 1.0 must match the source exactly, while
  // lower rates allow the stated error.
  struct Case {
    TJ2KContainer kind;
    int model;
    int bits;
    double rate;
    int progression;
    int tolerance;  // against the source picture
  };
  const Case cases[] = {
      {TJ2KContainer::JP2, 1, 8, 1.0, 0, 0},   {TJ2KContainer::CodeStream, 1, 8, 1.0, 1, 0},
      {TJ2KContainer::JP2, 0, 8, 1.0, 0, 0},   {TJ2KContainer::CodeStream, 0, 12, 1.0, 0, 0},
      {TJ2KContainer::JP2, 1, 16, 1.0, 1, 0},  {TJ2KContainer::JP2, 2, 8, 1.0, 0, 2},
      {TJ2KContainer::JP2, 1, 8, 0.25, 2, 40}, {TJ2KContainer::CodeStream, 0, 8, 0.1, 1, 60},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    TIOParamsVals wp;
    wp.J2K_ColorModel = uint8_t(c.model);
    wp.BitsPerSample = c.bits;
    wp.J2K_CompressionRate = c.rate;
    wp.J2K_Progression = uint8_t(c.progression);
    const auto bytes = Encode(src, wp, c.kind);
    const std::string path =
        testing::TempDir() + "/rt" + std::to_string(n++) + (c.kind == TJ2KContainer::JP2 ? ".jp2" : ".j2k");
    Save(path, bytes);
    const RgbaImage& expect = c.model == 0 ? wantGrey : want;

    Load ld;
    ReadBytes(bytes, ld);
    ASSERT_FALSE(ld.aborted) << ld.failure.Text();
    EXPECT_EQ(ld.params.BitsPerSample, c.bits);
    EXPECT_EQ(ld.params.SamplesPerPixel, c.model == 0 ? 1 : 3);
    const RgbaImage ours = testing::ToRgba(ld.bmp);
    EXPECT_GE(testing::MaxDiff(ours, expect, false), 0);
    EXPECT_LE(testing::MaxDiff(ours, expect, false), c.tolerance);

    RgbaImage tool;
    ASSERT_TRUE(ToolDecode(path, tool));
    // The tool does its own YCbCr conversion; the rest is bit for bit ours.
    EXPECT_LE(testing::MaxDiff(ours, tool, false), c.model == 2 ? 3 : 0);
    RgbaImage pil;
    ASSERT_TRUE(testing::PillowDecode(path, pil));
    // Pillow hands sYCC samples over unconverted, so it only judges RGB and grey.
    if (c.bits <= 8 && c.model != 2) {
      EXPECT_LE(testing::MaxDiff(ours, pil, false), c.model == 2 ? 3 : 0);
    }
    EXPECT_GE(testing::MaxDiff(ours, pil, false), 0);

    // Progression order: COD's byte after Scod in the main header (LRCP 0, RLCP 1).
    const std::vector<uint8_t> cod = {0xFF, 0x52};
    // 0xFF52 is the COD marker. Skipping the two marker bytes, the two length bytes and Scod
    // reaches the progression byte at offset 5. A progression value of 2 is expected to write 0 as
    // well.
    auto at = std::search(bytes.begin(), bytes.end(), cod.begin(), cod.end());
    ASSERT_NE(at, bytes.end());
    EXPECT_EQ(*(at + 5), c.progression == 1 ? 1 : 0);
  }
}

TEST(Jpeg2000Write, LossyRatesShrinkTheFileAndBilevelStaysBilevel) {
  TIEBitmap src;
  MakePicture(src, 128, 96);
  TIOParamsVals wp;
  const size_t lossless = Encode(src, wp, TJ2KContainer::CodeStream).size();
  wp.J2K_CompressionRate = 0.1;
  const size_t tenth = Encode(src, wp, TJ2KContainer::CodeStream).size();
  // A 0.1 rate on 128×96×3 = 36864 raw bytes allows 3686 bytes plus 300 bytes of headroom, so the
  // limit is 3986.
  EXPECT_LT(tenth, 128u * 96 * 3 / 10 + 300);
  EXPECT_LT(tenth, lossless);
  // The same parameter record is reused, so a size equal to the lossless one shows the rate was
  // ignored.
  wp.J2K_CompressionRate = -1;  // nonsense rates fall back to lossless
  EXPECT_EQ(Encode(src, wp, TJ2KContainer::CodeStream).size(), lossless);

  // A 1-bit bitmap goes out as one 1-bit grey component and comes back as such.
  TIEBitmap bw;
  bw.AllocatePixels(33, 9, ie1bw);
  for (int y = 0; y < 9; ++y) {
    uint8_t* r = bw.RowPointer(y);
    for (int x = 0; x < 33; ++x)
      if ((x + y) % 3 == 0) r[x >> 3] |= uint8_t(0x80 >> (x & 7));
  }
  TIOParamsVals bp;
  // RGB is requested, yet the writer rewrites the record to one-bit grey, as the checks after
  // encoding show.
  bp.J2K_ColorModel = 1;
  Load ld;
  ReadBytes(Encode(bw, bp, TJ2KContainer::JP2), ld);
  EXPECT_EQ(bp.BitsPerSample, 1);  // the record says what was written
  EXPECT_EQ(bp.J2K_ColorModel, 0);
  ASSERT_FALSE(ld.aborted);
  EXPECT_EQ(ld.bmp.PixelType(), ie1bw);
  EXPECT_EQ(ld.params.BitsPerSample, 1);
  EXPECT_EQ(testing::MaxDiff(testing::ToRgba(ld.bmp), testing::ToRgba(bw), false), 0);

  // YCbCr mid-grey is exactly mid-grey.
  TIEBitmap grey;
  grey.AllocatePixels(8, 8, ie24bgr);
  // 0x808080 sets every channel to 128, so both chroma values sit at their midpoint and must
  // decode back to exactly 128.
  grey.FillAll(0x808080);
  TIOParamsVals yp;
  yp.J2K_ColorModel = 2;
  Load yl;
  ReadBytes(Encode(grey, yp, TJ2KContainer::JP2), yl);
  ASSERT_FALSE(yl.aborted);
  const TIEColorTriple c = yl.bmp.PixelColor(3, 5);
  EXPECT_EQ(c.r, 128);
  EXPECT_EQ(c.g, 128);
  EXPECT_EQ(c.b, 128);
}

TEST(Jpeg2000Format, RegisteredForBothKinds) {
  const TIEFormatDescriptor* jp2 = IEBuiltinFormat(13);
  const TIEFormatDescriptor* j2k = IEBuiltinFormat(14);
  ASSERT_TRUE(jp2 && j2k);
  EXPECT_STREQ(jp2->Suffixes, "JP2");
  EXPECT_STREQ(j2k->Suffixes, "J2K;JPC;J2C");
  EXPECT_TRUE(jp2->SaveNeeds24 && j2k->SaveNeeds24);
  // The JP2 descriptor must be probed before the code-stream one.
  EXPECT_LT(jp2->ProbeOrder, j2k->ProbeOrder);
}

}  // namespace
}  // namespace tavrelo
