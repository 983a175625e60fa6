// SPDX-License-Identifier: GPL-3.0-or-later
// Photos whose orientation tag says the camera was turned: convert, frames and
// make show them upright as ImageMagick (-auto-orient) and Pillow (exif_transpose)
// do; --no-orient keeps them as stored; the I/O component's own loads keep them as
// stored unless their record asks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli_helpers.h"
#include "io/image_io.h"
#include "support/test_support.h"

namespace tavrelo::testing {
namespace {

// 24 x 16 pictures no turn or flip maps onto itself, one per orientation: JPEG
// with an EXIF block written by Pillow, TIFF with the tag set by tiffset.
std::vector<std::string> OrientedFiles(const std::string& dir) {
  Py("im = Image.new('RGB', (24, 16))\n"
     "im.putdata([(x * 10, y * 15, 255 if x < 4 and y < 4 else 0) for y in range(16) for x in range(24)])\n"
     "im.save(sys.argv[1] + '/stored.png')\n"
     "im.save(sys.argv[1] + '/base.tif')\n"
     "for o in range(1, 9):\n"
     "    exif = Image.Exif()\n"
     "    exif[0x0112] = o\n"
     "    im.save(sys.argv[1] + '/o%d.jpg' % o, exif=exif, quality=100, subsampling=0)\n",
     Quote(dir));
  std::vector<std::string> files;
  for (int o = 1; o <= 8; ++o) files.push_back(dir + "/o" + std::to_string(o) + ".jpg");
  for (int o = 2; o <= 8; ++o) {
    const std::string tif = dir + "/t" + std::to_string(o) + ".tif";
    EXPECT_EQ(RunCommand("cp " + Quote(dir + "/base.tif") + " " + Quote(tif) + " && tiffset -s 274 " +
                         std::to_string(o) + " " + Quote(tif)),
              0);
    files.push_back(tif);
  }
  return files;
}

// Size and pixels (as "WxH:md5") of a picture as Pillow reads it, optionally
// turned upright by Pillow.
std::string PillowLook(const std::string& path, bool transpose) {
  return Py(std::string("import hashlib\nfrom PIL import ImageOps\n") + "im = Image.open(sys.argv[1])\n" +
                (transpose ? "im = ImageOps.exif_transpose(im)\n" : "") +
                "im = im.convert('RGB')\n"
                "print('%dx%d:%s' % (im.size[0], im.size[1], hashlib.md5(im.tobytes()).hexdigest()))\n",
            Quote(path));
}

std::string MagickUpright(const std::string& path, const std::string& dir) {
  const std::string png = dir + "/magick.png";
  EXPECT_EQ(RunCommand("convert " + Quote(path) + " -auto-orient " + Quote(png)), 0);
  return PillowLook(png, false);
}

TEST(Orientation, CommandsShowPhotosUprightUnlessAskedNotTo) {
  const std::string dir = TempDir();
  const std::vector<std::string> files = OrientedFiles(dir);
  const std::string stored = PillowLook(dir + "/stored.png", false);
  for (const std::string& file : files) {
    const bool jpeg = file.size() > 4 && file.substr(file.size() - 4) == ".jpg";
    // JPEG pixels are decoded by another decoder in the oracles: compare with the
    // oracles' own reading of the same file.
    const std::string upright = MagickUpright(file, dir);
    if (jpeg) EXPECT_EQ(PillowLook(file, true), upright) << file;
    const std::string asStored = jpeg ? PillowLook(file, false) : stored;

    ASSERT_EQ(Cli("convert " + Quote(file) + " " + Quote(dir + "/c.png")).status, 0) << file;
    EXPECT_EQ(PillowLook(dir + "/c.png", false), upright) << file;
    ASSERT_EQ(Cli("convert --no-orient " + Quote(file) + " " + Quote(dir + "/k.png")).status, 0) << file;
    EXPECT_EQ(PillowLook(dir + "/k.png", false), asStored) << file;

    // frames over the same road (one turn and one flip suffice).
    if (file != dir + "/o6.jpg" && file != dir + "/t5.tif") continue;
    ASSERT_EQ(Cli("frames -q --force " + Quote(file) + " " + Quote(dir + "/fr")).status, 0) << file;
    EXPECT_EQ(PillowLook(dir + "/fr/0000.png", false), upright) << file;
    ASSERT_EQ(Cli("frames -q --force --no-orient " + Quote(file) + " " + Quote(dir + "/fr")).status, 0);
    EXPECT_EQ(PillowLook(dir + "/fr/0000.png", false), asStored) << file;
  }
  // make: a GIF frame's size follows the picture upright, or as stored.
  for (const auto& [options, size] :
       std::vector<std::pair<std::string, std::string>>{{"", "16x24"}, {"--no-orient", "24x16"}}) {
    ASSERT_EQ(Cli("make -q --no-auto " + options + " -o " + Quote(dir + "/m.gif") + " " + Quote(dir + "/o6.jpg") + " " +
                  Quote(dir + "/t8.tif"))
                  .status,
              0);
    EXPECT_EQ(Py("im = Image.open(sys.argv[1])\nfor i in range(im.n_frames):\n    im.seek(i)\n"
                 "    print('%dx%d' % im.size)\n",
                 Quote(dir + "/m.gif")),
              size + "\n" + size + "\n")
        << options;
  }
  // Callers of the I/O component get the file as stored unless the record asks.
  TImageIO io;
  io.LoadFromFile(dir + "/o6.jpg");
  EXPECT_EQ(io.TargetBitmap()->Width(), 24);
  io.ParamRecord().JPEG_EnableAdjustOrientation = true;
  io.LoadFromFile(dir + "/o6.jpg");
  EXPECT_EQ(io.TargetBitmap()->Width(), 16);
  EXPECT_EQ(io.ParamRecord().ExifTag_Orientation(), 1);  // delivered upright
}

}  // namespace
}  // namespace tavrelo::testing
