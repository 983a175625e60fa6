// SPDX-License-Identifier: GPL-3.0-or-later
#include "formats/oracle.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tavrelo::testing {

// Runs Pillow once for all paths rather than once per file. Paths go one per line into list.txt,
// and the script writes each decoded picture as raw RGBA to <dir>/<i>.rgba. It also prints "i
// width height" to stdout, and only those printed triples are read back, so files the script
// skipped never appear. Duplicate paths map to one key.
std::map<std::string, RgbaImage> PillowDecodeMany(const std::vector<std::string>& paths) {
  std::map<std::string, RgbaImage> result;
  const std::string dir = TempDir();
  {
    // The inner block closes the stream so the list is flushed before the script reads it.
    std::ofstream list(dir + "/list.txt");
    for (const auto& p : paths) list << p << "\n";
  }
  // The script catches every exception per file, so one bad file does not stop the rest. For
  // 16-bit grey, values are clamped before the shift: 70000 becomes 65535, then 255.
  std::ofstream(dir + "/decode.py")
      << "import sys\n"
         "from PIL import Image\n"
         "out = sys.argv[2]\n"
         "for i, path in enumerate(open(sys.argv[1]).read().splitlines()):\n"
         "    try:\n"
         "        im = Image.open(path)\n"
         "        if im.mode.startswith('I'):\n"  // 16-bit grey: keep the high byte
         "            im = Image.frombytes('L', im.size, bytes(min(v, 65535) >> 8 for v in im.getdata()))\n"
         "        im = im.convert('RGBA')\n"
         "        open('%s/%d.rgba' % (out, i), 'wb').write(im.tobytes())\n"
         "        print(i, im.size[0], im.size[1], flush=True)\n"
         "    except Exception:\n"
         "        pass\n";
  std::string so;
  // Stderr is discarded and the exit status is ignored. Only the lines printed for finished files
  // count.
  RunCommand(Python() + " " + dir + "/decode.py " + dir + "/list.txt " + dir + " 2>/dev/null", &so);
  std::istringstream lines(so);
  int i, w, h;
  // Reading stops at the first line that does not parse as three integers.
  while (lines >> i >> w >> h) {
    RgbaImage img;
    img.width = w;
    img.height = h;
    std::ifstream f(dir + "/" + std::to_string(i) + ".rgba", std::ios::binary);
    img.rgba.assign(std::istreambuf_iterator<char>(f), {});
    // A file is accepted only when its byte count matches the printed size (a 3 x 2 picture needs
    // 24 bytes) and the index names one of the paths. Short files and out-of-range indices are
    // dropped.
    if (img.rgba.size() == size_t(w) * size_t(h) * 4 && i >= 0 && size_t(i) < paths.size())
      result[paths[size_t(i)]] = std::move(img);
  }
  return result;
}

bool MagickDecode(const std::string& path, int width, int height, RgbaImage& out) {
  std::string rgb;
  if (RunCommand("convert '" + path + "' -depth 8 rgb:- 2>/dev/null", &rgb) != 0) return false;
  // The size is not read from ImageMagick, so the caller must supply it, usually from our own
  // decode. A mismatch means failure.
  if (rgb.size() != size_t(width) * size_t(height) * 3) return false;
  out.width = width;
  out.height = height;
  out.rgba.resize(size_t(width) * size_t(height) * 4);
  // Spreads packed RGB into RGBA: i steps by 3, j by 4, and alpha is set to 255.
  for (size_t i = 0, j = 0; i < rgb.size(); i += 3, j += 4) {
    std::memcpy(&out.rgba[j], &rgb[i], 3);
    out.rgba[j + 3] = 255;
  }
  return true;
}

// Like MagickDecode but keeps ImageMagick's alpha. With autoOrient, "-auto-orient" is added so
// orientation metadata is applied before the pixels are exported.
bool MagickDecodeRgba(const std::string& path, int width, int height, RgbaImage& out, bool autoOrient) {
  std::string rgba;
  const std::string orient = autoOrient ? " -auto-orient" : "";
  if (RunCommand("convert '" + path + "'" + orient + " -depth 8 rgba:- 2>/dev/null", &rgba) != 0) return false;
  if (rgba.size() != size_t(width) * size_t(height) * 4) return false;
  out.width = width;
  out.height = height;
  out.rgba.assign(rgba.begin(), rgba.end());
  return true;
}

// The script gets the two import lines prepended and always goes to the same script.py, so each
// call replaces the previous script. The argument arrives as sys.argv[1]. Success means exit
// status 0.
bool RunPillow(const std::string& script, const std::string& arg) {
  const std::string file = TempDir() + "/script.py";
  std::ofstream(file) << "import sys\nfrom PIL import Image\n" << script;
  return RunCommand(Python() + " " + file + " '" + arg + "'") == 0;
}

// Red ramps 0..255 across x and green 0..255 down y, using max(1, n - 1) so a width or height of 1
// does not divide by zero. Blue is (x*7 + y*13) % 256, and alpha ramps 0..250 across x. For w = 5,
// x = 4 gives red 255 and alpha 250. Without alpha the image is saved as RGB.
bool MakeGradientPng(const std::string& path, int w, int h, bool alpha) {
  return RunPillow("w, h = " + std::to_string(w) + ", " + std::to_string(h) +
                       "\n"
                       "im = Image.new('RGBA', (w, h))\n"
                       "im.putdata([((x * 255) // max(1, w - 1), (y * 255) // max(1, h - 1), (x * 7 + y * 13) % 256,\n"
                       "             (x * 250) // max(1, w - 1) if " +
                       std::string(alpha ? "True" : "False") +
                       " else 255) for y in range(h) for x in range(w)])\n"
                       "(im if " +
                       std::string(alpha ? "True" : "False") + " else im.convert('RGB')).save(sys.argv[1])\n",
                   path);
}

// Compares pictures as shown. An alpha difference counts in full, but a colour difference is
// scaled by the larger alpha of the two pixels and rounded up. A difference of 100 at alpha 0
// counts 0, at alpha 128 it counts (12800 + 254) / 255 = 51, and 1 at alpha 1 still counts 1.
int MaxShownDiff(const RgbaImage& a, const RgbaImage& b) {
  if (a.width != b.width || a.height != b.height || a.rgba.size() != b.rgba.size()) return -1;
  int worst = 0;
  for (size_t i = 0; i < a.rgba.size(); i += 4) {
    const int alpha = std::max(a.rgba[i + 3], b.rgba[i + 3]);
    worst = std::max(worst, std::abs(a.rgba[i + 3] - b.rgba[i + 3]));
    for (int c = 0; c < 3; ++c) worst = std::max(worst, (std::abs(a.rgba[i + c] - b.rgba[i + c]) * alpha + 254) / 255);
  }
  return worst;
}

// Reads every pixel through PixelColor, so any pixel type works. The mask is read at the same
// coordinates as the bitmap.
RgbaImage ToRgba(TIEBitmap& bmp, const TIEMask* mask) {
  RgbaImage out;
  out.width = bmp.Width();
  out.height = bmp.Height();
  out.rgba.resize(size_t(out.width) * size_t(out.height) * 4);
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      const TIEColorTriple c = bmp.PixelColor(x, y);
      uint8_t* p = &out.rgba[(size_t(y) * size_t(out.width) + size_t(x)) * 4];
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      p[3] = mask ? mask->GetPixel(x, y) : 255;
    }
  }
  return out;
}

// Extensions are lower-cased before matching, so ".PNG" matches ".png". Non-regular entries are
// skipped, and sorting keeps the order the same between runs.
std::vector<std::string> ListFiles(const std::string& dir, const std::vector<std::string>& suffixes, bool recursive) {
  std::vector<std::string> files;
  auto consider = [&](const std::filesystem::directory_entry& e) {
    if (!e.is_regular_file()) return;
    std::string ext = e.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    if (std::find(suffixes.begin(), suffixes.end(), ext) != suffixes.end()) files.push_back(e.path().string());
  };
  if (recursive) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) consider(e);
  } else {
    for (const auto& e : std::filesystem::directory_iterator(dir)) consider(e);
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A plain maximum of absolute channel differences with no alpha weighting. With onlyOpaqueOfB,
// every pixel whose alpha in b is not 255 is skipped whatever a holds there.
int MaxDiff(const RgbaImage& a, const RgbaImage& b, bool compareAlpha, bool onlyOpaqueOfB) {
  if (a.width != b.width || a.height != b.height || a.rgba.size() != b.rgba.size()) return -1;
  int worst = 0;
  for (size_t i = 0; i < a.rgba.size(); i += 4) {
    if (onlyOpaqueOfB && b.rgba[i + 3] != 255) continue;
    for (int c = 0; c < (compareAlpha ? 4 : 3); ++c) worst = std::max(worst, std::abs(a.rgba[i + c] - b.rgba[i + c]));
  }
  return worst;
}

}  // namespace tavrelo::testing
