#include "formats/ico.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "formats/codec_run.h"
#include "image/settings.h"

namespace tavrelo {
namespace {

using namespace testing;

// Every image of an icon or cursor file as the many-image reader gives it.
struct Images {
  bool opened = false;
  TIEFailureInfo openFailure;
  std::vector<RgbaImage> images;
  std::vector<TIEFailureInfo> failures;  // per image; Reason None when it was read
  std::vector<std::unique_ptr<TIOParamsVals>> records;
};

Images ReadAll(const TIEFormatDescriptor& fmt, const std::vector<uint8_t>& bytes) {
  Images out;
  TIOParamsVals params;
  bool aborted = false;
  TProgressRec pr;
  pr.Aborting = &aborted;
  pr.Failure = &out.openFailure;
  auto seq = fmt.OpenSequence(std::make_unique<TIEMemoryStream>(bytes), "", params, pr);
  if (!seq) return out;
  out.opened = true;
  for (int i = 0; i < seq->Count(); ++i) {
    TIEBitmap bmp;
    auto rec = std::make_unique<TIOParamsVals>();
    bool a = false;
    TIEFailureInfo why;
    TProgressRec p;
    p.Aborting = &a;
    p.Failure = &why;
    TIEFrameInfo info;
    const bool ok = seq->Read(i, bmp, *rec, p, &info);
    EXPECT_EQ(ok, !a);
    EXPECT_EQ(ok, why.Reason == TIEFailure::None) << why.Text();
    TIEMask alpha;
    if (ok) alpha.CopyFromAlpha(bmp);
    out.images.push_back(ok ? ToRgba(bmp, &alpha) : RgbaImage{});
    out.failures.push_back(why);
    out.records.push_back(std::move(rec));
  }
  return out;
}

Images ReadAllFile(const TIEFormatDescriptor& fmt, const std::string& path) {
  return ReadAll(fmt, ReadWholeFile(path));
}

// Pillow's picture of every image of each icon, in directory order (it sorts
// its own list by size), and of the one image of each cursor it reads. An
// image Pillow refuses is missing.
std::map<std::string, std::map<int, RgbaImage>> PillowImages(const std::vector<std::string>& paths) {
  const std::string dir = TempDir();
  {
    std::ofstream list(dir + "/icons.txt");
    for (const auto& p : paths) list << p << "\n";
  }
  std::ofstream(dir + "/icons.py")
      << "import sys, struct\n"
         "from PIL import Image\n"
         "out = sys.argv[2]\n"
         "for i, path in enumerate(open(sys.argv[1]).read().splitlines()):\n"
         "    try:\n"
         "        im = Image.open(path)\n"
         "    except Exception:\n"
         "        continue\n"
         "    frames = []\n"
         "    if hasattr(im, 'ico'):\n"
         "        data = open(path, 'rb').read()\n"
         "        n = struct.unpack('<H', data[4:6])[0]\n"
         "        where = {e['offset']: j for j, e in enumerate(im.ico.entry)}\n"
         "        for k in range(n):\n"
         "            off = struct.unpack('<I', data[18 + 16 * k:22 + 16 * k])[0]\n"
         "            frames.append((k, lambda j=where.get(off): im.ico.frame(j)))\n"
         "    else:\n"
         "        frames.append((0, lambda: im))\n"
         "    for k, get in frames:\n"
         "        try:\n"
         "            f = get().convert('RGBA')\n"
         "        except Exception:\n"
         "            continue\n"
         "        open('%s/%d_%d.rgba' % (out, i, k), 'wb').write(f.tobytes())\n"
         "        print(i, k, f.size[0], f.size[1], flush=True)\n";
  std::string so;
  RunCommand(Python() + " " + dir + "/icons.py " + dir + "/icons.txt " + dir + " 2>/dev/null", &so);
  std::map<std::string, std::map<int, RgbaImage>> result;
  std::istringstream lines(so);
  int i, k, w, h;
  while (lines >> i >> k >> w >> h) {
    RgbaImage img;
    img.width = w;
    img.height = h;
    std::ifstream f(dir + "/" + std::to_string(i) + "_" + std::to_string(k) + ".rgba", std::ios::binary);
    img.rgba.assign(std::istreambuf_iterator<char>(f), {});
    if (img.rgba.size() == size_t(w) * size_t(h) * 4 && i >= 0 && size_t(i) < paths.size())
      result[paths[size_t(i)]][k] = std::move(img);
  }
  return result;
}

// Largest difference between our picture and a reference: alpha everywhere
// when compareAlpha, colour where both show the pixel (a see-through pixel's
// colour is a matter of taste).
int Diff(const RgbaImage& ours, const RgbaImage& ref, bool compareAlpha) {
  if (ours.width != ref.width || ours.height != ref.height || ours.rgba.size() != ref.rgba.size()) return -1;
  int worst = 0;
  for (size_t i = 0; i < ours.rgba.size(); i += 4) {
    if (compareAlpha) worst = std::max(worst, std::abs(ours.rgba[i + 3] - ref.rgba[i + 3]));
    if (ours.rgba[i + 3] == 0 || ref.rgba[i + 3] == 0) continue;
    for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(ours.rgba[i + c] - ref.rgba[i + c]));
  }
  return worst;
}

const TIEFormatDescriptor& FormatOf(const std::string& path) {
  const bool cursor = path.size() > 4 && (path.substr(path.size() - 4) == ".cur");
  return cursor ? CURFormat() : ICOFormat();
}

// Every icon and cursor of the corpus reads like Pillow reads it, image by
// image, transparency included. Pillow reads cursors without their AND masks
// (all opaque), so their alpha is compared only where Pillow has one of its own.
TEST(IcoConformance, CorpusDecodesLikePillow) {
  auto files = ListFiles(CorpusDir(), {".ico", ".cur"}, true);
  ASSERT_GE(files.size(), 25u);
  auto pillow = PillowImages(files);
  int compared = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    const Images ours = ReadAllFile(FormatOf(f), f);
    const auto& ref = pillow[f];
    if (!ours.opened) {
      EXPECT_NE(ours.openFailure.Reason, TIEFailure::None);
      EXPECT_TRUE(ref.empty()) << "Pillow reads it: " << ours.openFailure.Text();
      continue;
    }
    for (size_t k = 0; k < ours.images.size(); ++k) {
      SCOPED_TRACE("image " + std::to_string(k));
      const bool read = ours.failures[k].Reason == TIEFailure::None;
      if (!ref.count(int(k))) {
        EXPECT_FALSE(read) << "Pillow refuses it";
        continue;
      }
      EXPECT_TRUE(read) << ours.failures[k].Text();
      if (!read) continue;
      const RgbaImage& r = ref.at(int(k));
      bool pillowAlpha = false;
      for (size_t i = 3; i < r.rgba.size(); i += 4) pillowAlpha |= r.rgba[i] != 255;
      const bool cursor = &FormatOf(f) == &CURFormat();
      // Pillow takes the AND rows from the end of the entry, we take them from
      // behind the colour rows, where they are; these two files hold something
      // else at the end (a colour profile) or state a wrong size.
      const bool maskElsewhere = f.find("bmp_v5_with_icc") != std::string::npos ||
                                 f.find("Bad_smile-incorrect-image-length") != std::string::npos;
      EXPECT_EQ(Diff(ours.images[k], r, (!cursor || pillowAlpha) && !maskElsewhere), 0);
      ++compared;
    }
  }
  EXPECT_GE(compared, 30);
}

}  // namespace
}  // namespace tavrelo
