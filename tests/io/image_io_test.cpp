// SPDX-License-Identifier: GPL-3.0-or-later
#include "io/image_io.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "formats/format_list.h"
#include "image/limits.h"
#include "image/settings.h"
#include "io/io_test_util.h"
#include "support/test_support.h"

namespace tavrelo {
namespace {

using testing::kTestFormat;
using testing::MakeTVT;

// Registers the run-time test format before each test and keeps the temp folder in dir_. Path and
// Write build and write files inside that folder.
class ImageIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::RegisterTestFormat();
    dir_ = testing::TempDir();
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::vector<uint8_t>& d) const {
    WriteWholeFile(Path(name), d.data(), d.size());
  }
  // Writes an RGB picture with Pillow: pixel (x, y) = (x*40, y*50, 90).
  void PillowPicture(const std::string& name, int w, int h, const std::string& fmt,
                     const std::string& extra = "") const {
    // The script takes x*40 and y*50 mod 256, so wider or taller pictures wrap instead of failing.
    // extra is pasted inside the save call, for example ", quality=95".
    const std::string cmd = testing::Python() +
                            " -c \"from PIL import Image\n"
                            "im = Image.new('RGB', (" +
                            std::to_string(w) + "," + std::to_string(h) +
                            "))\n"
                            "im.putdata([(x*40 % 256, y*50 % 256, 90) for y in range(" +
                            std::to_string(h) + ") for x in range(" + std::to_string(w) +
                            ")])\n"
                            "im.save('" +
                            Path(name) + "', '" + fmt + "'" + extra + ")\"";
    ASSERT_EQ(testing::RunCommand(cmd), 0) << cmd;
  }
  std::string dir_;
};

// Counts finish notifications and the last percentage.
struct Finishes {
  int count = 0;
  // -1 means no progress has been reported yet.
  int lastPercent = -1;
  // Replaces both callbacks of the component. The lambdas capture this, so the struct must outlive
  // every load that can fire them.
  void Attach(TImageIO& io) {
    io.OnFinishWork = [this](void*) { ++count; };
    io.OnProgress = [this](void*, int p) { lastPercent = p; };
  }
};

// Mixed-case extensions still pick their readers. Each load sends one finish notification and ends
// at 100 percent. Pixel (4, 2) of the 5 x 3 PNG is (4*40, 2*50, 90) = (160, 100, 90).
TEST_F(ImageIOTest, ExtensionsChooseTheReaderWhateverTheirCase) {
  PillowPicture("a.PNG", 5, 3, "PNG");
  PillowPicture("b.JpG", 16, 8, "JPEG", ", quality=95");
  struct Case {
    std::string name;
    int format;
  };
  for (const Case& c : {Case{"a.PNG", ioPNG}, Case{"b.JpG", ioJPEG}}) {
    TImageIO io;
    Finishes f;
    f.Attach(io);
    io.LoadFromFile(Path(c.name));
    EXPECT_FALSE(io.AbortFlag) << c.name;
    EXPECT_EQ(io.ParamRecord().FileFormat, c.format) << c.name;
    EXPECT_EQ(io.ParamRecord().FileName, Path(c.name));
    EXPECT_EQ(f.count, 1);
    EXPECT_EQ(f.lastPercent, 100);
  }
  TImageIO io;
  io.LoadFromFile(Path("a.PNG"));
  ASSERT_EQ(io.TargetBitmap()->Width(), 5);
  const TIEColorTriple px = io.TargetBitmap()->PixelColor(4, 2);
  EXPECT_EQ(px, CreateRGB(160, 100, 90));
}

TEST_F(ImageIOTest, PixExtensionReadsThroughTheTargaEntry) {
  // The test is skipped when Targa is not built in. Otherwise the extension lookup, given "PIX" in
  // upper case without a dot, must return the Targa code with a reader attached.
  if (!IEBuiltinFormat(ioTGA)) GTEST_SKIP() << "no Targa reader in this build yet";
  TIEFormatEntry entry;
  ASSERT_TRUE(IEFindFormatByExtension("PIX", entry));
  EXPECT_EQ(entry.Code, ioTGA);
  EXPECT_TRUE(bool(entry.Reader));
  // 2 x 1 uncompressed true-colour Targa, bottom-up: blue pixel, then red.
  std::vector<uint8_t> tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1, 0, 24, 0, 255, 0, 0, 0, 0, 255};
  Write("pic.pix", tga);
  TImageIO io;
  Finishes f;
  f.Attach(io);
  io.LoadFromFile(Path("pic.pix"));
  EXPECT_EQ(f.count, 1);
  EXPECT_FALSE(io.AbortFlag);
  EXPECT_EQ(io.ParamRecord().FileFormat, ioTGA);
  // A single bottom-up row means the first stored pixel lands at (0, 0), so that pixel is the blue
  // one.
  EXPECT_EQ(io.TargetBitmap()->PixelColor(0, 0), CreateRGB(0, 0, 255));
}

// A load from an extension without a reader, from a name without an extension, or from an empty
// name aborts, sends exactly one finish notification and leaves FileFormat at 0. A save to ".cur"
// or to an unknown extension aborts without creating the file.
TEST_F(ImageIOTest, ExtensionsWithoutReaderOrWriterAbortAndFinish) {
  Write("x.eps", {'%', '!', 'P', 'S'});
  Write("x.unknown", {1, 2, 3});
  for (const char* name : {"x.eps", "x.unknown", "noextension"}) {
    TImageIO io;
    Finishes f;
    f.Attach(io);
    io.LoadFromFile(Path(name));
    EXPECT_TRUE(io.AbortFlag) << name;
    EXPECT_EQ(f.count, 1) << name;
    EXPECT_EQ(io.ParamRecord().FileFormat, 0);
  }
  TImageIO io;
  io.TargetBitmap()->AllocatePixels(2, 2, ie24bgr);
  for (const char* name : {"out.cur", "out.xyz"}) {
    io.SaveToFile(Path(name));
    EXPECT_TRUE(io.AbortFlag) << name;
    EXPECT_FALSE(std::filesystem::exists(Path(name))) << name;
  }
  Finishes f;
  f.Attach(io);
  io.LoadFromFile("");
  EXPECT_TRUE(io.AbortFlag);
  EXPECT_EQ(f.count, 1);
}

// Calling a format-specific loader on a missing file throws IEError instead of only setting the
// flag.
TEST_F(ImageIOTest, MissingFilesRaiseAfterTheRightSteps) {
  TImageIO io;
  Finishes f;
  f.Attach(io);
  // PNG: the flag stays set and the finish notification comes before the error.
  EXPECT_THROW(io.LoadPNGFile(Path("missing.png")), IEError);
  EXPECT_TRUE(io.AbortFlag);
  EXPECT_EQ(f.count, 1);
  // GIF opens first: nothing happens before the error.
  io.AbortFlag = false;
  EXPECT_THROW(io.LoadGIFFile(Path("missing.gif")), IEError);
  EXPECT_FALSE(io.AbortFlag);
  EXPECT_EQ(f.count, 1);
  // Without a bitmap LoadFromFile does nothing at all.
  TIEBitmap mine;
  io.AttachBitmap(&mine);
  // After attaching null the component has no target bitmap at all, not a fresh one of its own.
  // That is why the next LoadFromFile sends no notification.
  io.AttachBitmap(nullptr);
  EXPECT_EQ(io.TargetBitmap(), nullptr);
  io.LoadFromFile(Path("missing.png"));
  EXPECT_EQ(f.count, 1);
}

// The ".tvx" file loads through the run-time format's reader, and Describe gives that format's
// name. Saving as "b.TVT" must reproduce MakeTVT's bytes exactly, so the writer and the reader
// agree.
TEST_F(ImageIOTest, RunTimeFormatsLoadSaveAndDescribe) {
  Write("a.tvx", MakeTVT(3, 2, 96, 96, 7));
  TImageIO io;
  io.LoadFromFile(Path("a.tvx"));
  ASSERT_FALSE(io.AbortFlag);
  EXPECT_EQ(io.ParamRecord().FileFormat, kTestFormat);
  EXPECT_EQ(io.TargetBitmap()->Width(), 3);
  EXPECT_EQ(io.TargetBitmap()->RowPointer(1)[0], 7 + 9);
  EXPECT_EQ(io.ParamRecord().Describe(), "Test Raster (TVT)");
  io.SaveToFile(Path("b.TVT"));
  ASSERT_FALSE(io.AbortFlag);
  EXPECT_EQ(ReadWholeFile(Path("b.TVT")), MakeTVT(3, 2, 96, 96, 7));
  // Content detection asks run-time probers first.
  EXPECT_EQ(FindFileFormat(Path("b.TVT"), true), kTestFormat);
  EXPECT_EQ(FindFileFormat(Path("a.tvx"), true), kTestFormat);
}

// Width 13 makes the test writer fail. The old three bytes must remain, and the folder must hold
// only keep.tvt, which shows the scratch file was removed.
TEST_F(ImageIOTest, FailedSaveKeepsTheExistingFile) {
  const std::vector<uint8_t> before = {'o', 'l', 'd'};
  Write("keep.tvt", before);
  TImageIO io;
  io.TargetBitmap()->AllocatePixels(13, 2, ie24bgr);  // the test writer fails on width 13
  io.SaveToFile(Path("keep.tvt"));
  EXPECT_TRUE(io.AbortFlag);
  EXPECT_EQ(ReadWholeFile(Path("keep.tvt")), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);  // no leftovers
}

TEST_F(ImageIOTest, StreamProbesNeedMoreThanTheirMinimumLength) {
  // Pads a header with fill bytes up to exactly total bytes, so each case sits on one side of a
  // probe's length limit.
  auto bytes = [](std::string head, size_t total, uint8_t fill = 0x20) {
    std::vector<uint8_t> d(head.begin(), head.end());
    d.resize(total, fill);
    return d;
  };
  std::vector<uint8_t> pcx128(128, 0x20), pcx129(129, 0x20);
  pcx128[0] = pcx129[0] = 0x0A;
  pcx128[1] = pcx129[1] = 5;
  std::vector<uint8_t> jfif = {'J', 'F', 'I', 'F', 0, 0, 0, 0, 1, 0, 0, 0, 0xFF};
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
    int expected;
  };
  // Cases of formats not built in yet are passed over: their descriptors bring
  // their content tests.
  std::vector<Case> cases = {
      {"gif 13", bytes("GIF89a", 13), 0},
      {"gif 14", bytes("GIF89a", 14), ioGIF},
      {"pcx 128", pcx128, 0},
      {"pcx 129", pcx129, ioPCX},
      {"jfif header", jfif, ioJPEG},
      {"pcx2 header", bytes(std::string("PCX2\0", 5), 13), ioPCX},
      {"old pcx header", bytes(std::string("PCX\0", 4), 5, 0), ioPCX},
      {"bmp 14", bytes("BM", 14), 0},
      {"bmp 15", bytes("BM", 15), ioBMP},
      {"tiff header", bytes(std::string("TIFF\0", 5), 13), ioTIFF},
      {"intel tiff", bytes("II*", 9), ioTIFF},
      {"motorola 8", bytes("MM", 8), 0},
      {"avi", bytes(std::string("RIFF\x10\0\0\0AVI LIST", 16), 20), ioAVI},
      {"run-time prober", MakeTVT(1, 1, 1, 1), kTestFormat},
      {"noise", bytes("\x01\x02\x03", 40), 0},
      {"empty", {}, 0},
  };
  for (const Case& c : cases) {
    // Cases that expect a format other than 0 or the test format are skipped unless that format is
    // built in. Every probe must leave the stream position where it found it.
    if (c.expected != 0 && c.expected != kTestFormat && !IEBuiltinFormat(c.expected)) continue;
    TIEMemoryStream s(c.data);
    s.SetPosition(0);
    EXPECT_EQ(FindStreamFormat(s), c.expected) << c.what;
    EXPECT_EQ(s.Position(), 0) << c.what;
  }
  // Detection starts at the stream's position, not at its beginning.
  std::vector<uint8_t> shifted = {9, 9, 9};
  auto gif = bytes("GIF89a", 20);
  shifted.insert(shifted.end(), gif.begin(), gif.end());
  TIEMemoryStream s(shifted);
  // Position 3 skips the three 9 bytes. Detection finds the GIF there and restores position 3
  // afterwards.
  s.SetPosition(3);
  EXPECT_EQ(FindStreamFormat(s), ioGIF);
  EXPECT_EQ(s.Position(), 3);
}

// With the check flag set, a file is identified only when its content matches its extension, so a
// PNG named ".jpg" gives 0. Without the flag, content alone decides. A missing file gives 0 either
// way.
TEST_F(ImageIOTest, FileFormatCheckRequiresTheMatchingExtension) {
  PillowPicture("really_png.jpg", 4, 4, "PNG");
  EXPECT_EQ(FindFileFormat(Path("really_png.jpg"), true), 0);
  EXPECT_EQ(FindFileFormat(Path("really_png.jpg"), false), ioPNG);
  PillowPicture("fine.png", 4, 4, "PNG");
  EXPECT_EQ(FindFileFormat(Path("fine.png"), true), ioPNG);
  EXPECT_EQ(FindFileFormat(Path("fine.nosuch"), true), 0);
  EXPECT_EQ(FindFileFormat(Path("does-not-exist.png"), false), 0);
}

// A 200 x 100 picture at 200 x 100 dpi is stretched to 200 x 200, and both resolutions become 200.
// The transposed case stretches the width instead. Equal 72 dpi leaves the 30 x 30 picture alone.
// Each case runs with plain and with filtered stretching.
TEST_F(ImageIOTest, ResolutionEqualisingStretchesTheShortSide) {
  struct Case {
    int w, h, dpiX, dpiY, ew, eh, edpi;
  };
  for (const Case& c : {Case{200, 100, 200, 100, 200, 200, 200}, Case{100, 200, 100, 200, 200, 200, 200},
                        Case{30, 30, 72, 72, 30, 30, 72}}) {
    for (bool filtered : {false, true}) {
      Write("d.tvt", MakeTVT(c.w, c.h, c.dpiX, c.dpiY));
      TImageIO io;
      io.AutoAdjustDPI = true;
      io.FilteredAdjustDPI = filtered;
      io.LoadFromFile(Path("d.tvt"));
      ASSERT_FALSE(io.AbortFlag);
      TIEBitmap& b = *io.TargetBitmap();
      EXPECT_EQ(b.Width(), c.ew);
      EXPECT_EQ(b.Height(), c.eh);
      EXPECT_EQ(io.ParamRecord().PixelWidth, c.ew);
      EXPECT_EQ(io.ParamRecord().PixelHeight, c.eh);
      EXPECT_EQ(io.ParamRecord().ResolutionX(), c.edpi);
      EXPECT_EQ(io.ParamRecord().ResolutionY(), c.edpi);
    }
  }
  // A result over the image limits leaves the picture as it was read.
  {
    const TIEImageLimits normal = IEImageLimits();
    TIEImageLimits small = normal;
    // 200 * 200 - 1 = 39999: the 200 x 200 result would be one pixel over the limit, while the 200
    // x 100 source (20000 pixels) fits. So the load succeeds, but without the adjustment.
    small.MaxPixels = 200 * 200 - 1;
    SetIEImageLimits(small);
    Write("d.tvt", MakeTVT(200, 100, 200, 100));
    TImageIO io;
    io.AutoAdjustDPI = true;
    io.LoadFromFile(Path("d.tvt"));
    // The limits are restored before any ASSERT, so a failing check cannot leave the whole process
    // with lowered limits.
    SetIEImageLimits(normal);
    ASSERT_FALSE(io.AbortFlag);
    EXPECT_EQ(io.TargetBitmap()->Height(), 100);
    EXPECT_EQ(io.ParamRecord().ResolutionY(), 100);
  }
  // Without the setting nothing changes.
  Write("d.tvt", MakeTVT(20, 10, 200, 100));
  TImageIO io;
  io.LoadFromFile(Path("d.tvt"));
  EXPECT_EQ(io.TargetBitmap()->Height(), 10);
  EXPECT_EQ(io.ParamRecord().ResolutionY(), 100);
}

TEST_F(ImageIOTest, MissingResolutionBecomesTheDefault) {
  // A horizontal resolution of 0 and a vertical one of 1 both end up as the default resolutions.
  Write("r.tvt", MakeTVT(2, 2, 0, 1));
  TImageIO io;
  io.LoadFromFile(Path("r.tvt"));
  EXPECT_EQ(io.ParamRecord().ResolutionX(), DefaultResolutionX);
  EXPECT_EQ(io.ParamRecord().ResolutionY(), DefaultResolutionY);
}

// The second component's 100 x 50 frame at left 20 needs a screen 20 + 100 = 120 wide. The height
// stays 64 because 64 already covers 50. The file header keeps width and height as little-endian
// words at bytes 6 and 8.
TEST_F(ImageIOTest, InsertGIFFrameGrowsTheLogicalScreen) {
  const std::string gif = Path("anim.gif");
  TImageIO first;
  first.TargetBitmap()->AllocatePixels(64, 64, ie24bgr);
  first.TargetBitmap()->FillAll(0x0000FF);
  first.SaveGIFFile(gif);
  ASSERT_FALSE(first.AbortFlag);

  TImageIO second;
  second.TargetBitmap()->AllocatePixels(100, 50, ie24bgr);
  second.TargetBitmap()->FillAll(0x00FF00);
  TIOParamsVals& p = second.ParamRecord();
  p.GIF_ScreenWidth = 64;
  p.GIF_ScreenHeight = 64;
  p.GIF_FrameLeft = 20;
  p.GIF_FrameIndex = 1;
  Finishes f;
  f.Attach(second);
  // InsertGIFFrame returns the frame count after the insert, and it writes the grown screen size
  // back into the caller's record.
  const int frames = second.InsertGIFFrame(gif);
  EXPECT_FALSE(second.AbortFlag);
  EXPECT_EQ(frames, 2);
  EXPECT_EQ(f.count, 1);
  EXPECT_EQ(p.GIF_ScreenWidth, 120);
  EXPECT_EQ(p.GIF_ScreenHeight, 64);
  const std::vector<uint8_t> d = ReadWholeFile(gif);
  ASSERT_GE(d.size(), 10u);
  EXPECT_EQ(d[6] | d[7] << 8, 120);
  EXPECT_EQ(d[8] | d[9] << 8, 64);
  EXPECT_EQ(second.CountGIFFrames(gif), 2);

  // Reading frame 1 back composes it over frame 0 on the grown screen.
  TImageIO reader;
  reader.ParamRecord().GIF_FrameIndex = 1;
  EXPECT_EQ(reader.LoadGIFFile(gif), 2);
  EXPECT_EQ(reader.ParamRecord().FileFormat, ioGIF);
  EXPECT_EQ(reader.ParamRecord().GIF_FrameIndex, 1);
  testing::RgbaImage oracle;
  // Pillow decodes frame 1 on its own as an independent check that the file's screen really grew
  // to 120 x 64.
  ASSERT_TRUE(testing::PillowDecode(gif, oracle, 1));
  EXPECT_EQ(oracle.width, 120);
  EXPECT_EQ(oracle.height, 64);
}

TEST_F(ImageIOTest, StreamHeadersFrameJPEGData) {
  TImageIO io;
  // With StreamHeaders on, the JPEG data is framed by 12 bytes: the tag at bytes 0 to 3 and, at
  // bytes 8 to 11, a little-endian length of the JPEG bytes that follow.
  io.StreamHeaders = true;
  io.TargetBitmap()->AllocatePixels(16, 16, ie8gray);
  io.TargetBitmap()->FillAll(100);
  TIEMemoryStream s;
  io.SaveJPEGStream(s);
  ASSERT_FALSE(io.AbortFlag);
  EXPECT_EQ(io.TargetBitmap()->PixelType(), ie24bgr);  // converted in place before saving
  const auto& d = s.Data();
  ASSERT_GT(d.size(), 12u);
  EXPECT_EQ(std::string(d.begin(), d.begin() + 4), "JFIF");
  // The top byte is cast to uint32_t before shifting by 24, so the shift cannot overflow a signed
  // int.
  const uint32_t len = d[8] | d[9] << 8 | d[10] << 16 | uint32_t(d[11]) << 24;
  EXPECT_EQ(len, d.size() - 12);
  EXPECT_EQ(s.Position(), int64_t(d.size()));
  // Reading stops right after the framed data even with more bytes behind it.
  const uint8_t tail[5] = {1, 2, 3, 4, 5};
  s.Write(tail, 5);
  s.SetPosition(0);
  TImageIO reader;
  reader.StreamHeaders = true;
  // The reader uses the framed length to stop at 12 + len, leaving the five tail bytes unread. A
  // load from a stream leaves FileName empty.
  reader.LoadFromStream(s);
  EXPECT_FALSE(reader.AbortFlag);
  EXPECT_EQ(reader.ParamRecord().FileFormat, ioJPEG);
  EXPECT_EQ(reader.TargetBitmap()->Width(), 16);
  EXPECT_EQ(s.Position(), int64_t(12 + len));
  EXPECT_EQ(reader.ParamRecord().FileName, "");
  // A wrong tag is refused.
  TIEMemoryStream bad(std::vector<uint8_t>(d.begin(), d.end()));
  // Changing the first tag byte makes LoadJPEGStream refuse the data and set AbortFlag.
  bad.Data()[0] = 'X';
  reader.LoadJPEGStream(bad);
  EXPECT_TRUE(reader.AbortFlag);
}

TEST_F(ImageIOTest, IPTCTravelsInsideJPEGFiles) {
  TImageIO io;
  io.TargetBitmap()->AllocatePixels(8, 8, ie24bgr);
  io.TargetBitmap()->FillAll(0x808080);
  io.ParamRecord().IPTC_Info.Items.push_back({2, 5, {'t', 'i', 't', 'l', 'e'}});
  // Changed is set next to every edit of the list before the save, including when the list is
  // cleared below.
  io.ParamRecord().IPTC_Info.Changed = true;
  io.SaveToFile(Path("iptc.jpg"));
  ASSERT_FALSE(io.AbortFlag);
  TImageIO reader;
  reader.LoadFromFile(Path("iptc.jpg"));
  ASSERT_FALSE(reader.AbortFlag);
  ASSERT_EQ(reader.ParamRecord().IPTC_Info.Items.size(), 1u);
  EXPECT_EQ(reader.ParamRecord().IPTC_Info.Items[0].DataSet, 5);
  EXPECT_EQ(reader.ParamRecord().IPTC_Info.Items[0].Data, (std::vector<uint8_t>{'t', 'i', 't', 'l', 'e'}));
  // An emptied list removes the segment on the next save.
  reader.ParamRecord().IPTC_Info.Clear();
  reader.ParamRecord().IPTC_Info.Changed = true;
  reader.SaveToFile(Path("iptc.jpg"));
  TImageIO again;
  again.LoadFromFile(Path("iptc.jpg"));
  EXPECT_TRUE(again.ParamRecord().IPTC_Info.Items.empty());
}

// ReadParamsAuto fills format, width and height from the file without touching the bitmap, which
// stays 2 x 2. For junk or a missing file it reports format 0 but still records the name.
// ReadParams with an explicit PNG code aborts on both.
TEST_F(ImageIOTest, ReadParamsFillsTheRecordOnly) {
  PillowPicture("p.png", 7, 5, "PNG");
  Write("junk.png", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  TImageIO io;
  io.TargetBitmap()->AllocatePixels(2, 2, ie24bgr);
  io.ReadParamsAuto(Path("p.png"));
  EXPECT_FALSE(io.AbortFlag);
  EXPECT_EQ(io.ParamRecord().FileFormat, ioPNG);
  EXPECT_EQ(io.ParamRecord().PixelWidth, 7);
  EXPECT_EQ(io.ParamRecord().PixelHeight, 5);
  EXPECT_EQ(io.TargetBitmap()->Width(), 2);  // no pixels read
  for (const std::string& name : {std::string("junk.png"), std::string("missing.png")}) {
    io.ReadParamsAuto(Path(name));
    EXPECT_EQ(io.ParamRecord().FileFormat, 0) << name;
    EXPECT_EQ(io.ParamRecord().FileName, Path(name)) << name;
    io.ReadParams(Path(name), ioPNG);
    EXPECT_TRUE(io.AbortFlag) << name;
    EXPECT_EQ(io.ParamRecord().FileFormat, 0) << name;
  }
}

// Content-Length and "Connection: close" tell the client where the body ends.
std::string HttpOk(const std::vector<uint8_t>& body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body.begin(), body.end());
}

// A one-shot HTTP server on 127.0.0.1 that records the request it got.
class OneShotServer {
 public:
  // Binding to port 0 lets the system choose a free loopback port, which getsockname reads back.
  // The serving thread starts at once.
  explicit OneShotServer(std::string response) : response_(std::move(response)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 1);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // Joining first means the thread is finished with the listening socket before it is closed.
  ~OneShotServer() {
    Wait();
    close(fd_);
  }
  // Waits until the one connection was served (or the wait timed out).
  void Wait() {
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return port_; }
  // request_ is written by the server thread, so read it only after Wait has joined that thread.
  const std::string& Request() const { return request_; }

 private:
  void Serve() {
    pollfd p{fd_, POLLIN, 0};
    // Ten-second waits, for the connection and for each request chunk, stop a client that never
    // connects or never sends from hanging the test.
    if (poll(&p, 1, 10000) != 1) return;
    const int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[4096];
    // Reads until the blank line that ends the headers. A request body would not be read.
    while (request_.find("\r\n\r\n") == std::string::npos) {
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 10000) != 1) break;
      const ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      request_.append(buf, size_t(n));
    }
    size_t off = 0;
    while (off < response_.size()) {
      // MSG_NOSIGNAL stops a client that closed early from ending the process with SIGPIPE. The
      // loop keeps sending until every byte is out or a send fails.
      const ssize_t n = send(c, response_.data() + off, response_.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += size_t(n);
    }
    close(c);
  }
  int fd_ = -1, port_ = 0;
  std::string response_, request_;
  std::thread thread_;
};

TEST_F(ImageIOTest, LoadsFromHTTPWithTheUpperCasePrefix) {
  const std::vector<uint8_t> body = MakeTVT(4, 3, 150, 150, 40);
  OneShotServer server(HttpOk(body));
  TImageIO io;
  Finishes f;
  f.Attach(io);
  io.LoadFromFile("HTTP://127.0.0.1:" + std::to_string(server.Port()) + "/dir/pic.tvt");
  EXPECT_FALSE(io.AbortFlag);
  EXPECT_EQ(io.ParamRecord().FileFormat, kTestFormat);
  EXPECT_EQ(io.TargetBitmap()->Width(), 4);
  EXPECT_EQ(io.TargetBitmap()->RowPointer(0)[0], 40);
  EXPECT_EQ(f.count, 1);
}

// A direct request line carries only the path, plus the agent header. Through a proxy, the
// absolute address goes in the request line and the Basic credentials are built from ProxyUser and
// ProxyPassword.
TEST_F(ImageIOTest, HTTPRequestLineAndFailures) {
  {
    const std::vector<uint8_t> body = MakeTVT(1, 1, 1, 1);
    OneShotServer server(HttpOk(body));
    TImageIO io;
    io.LoadFromURL("http://127.0.0.1:" + std::to_string(server.Port()) + "/a/b.tvt");
    EXPECT_FALSE(io.AbortFlag);
    server.Wait();
    EXPECT_EQ(server.Request().rfind("GET /a/b.tvt HTTP/1.1\r\n", 0), 0u) << server.Request();
    EXPECT_NE(server.Request().find("User-Agent: Mozilla/4.*\r\n"), std::string::npos);
  }
  {
    // Through a proxy: the absolute address goes to the proxy with the credentials.
    const std::vector<uint8_t> body = MakeTVT(2, 1, 1, 1);
    OneShotServer proxy(HttpOk(body));
    TImageIO io;
    io.ProxyAddress = "127.0.0.1:" + std::to_string(proxy.Port());
    io.ProxyUser = "u";
    io.ProxyPassword = "p";
    io.LoadFromURL("http://images.example:8080/p.tvt");
    EXPECT_FALSE(io.AbortFlag);
    EXPECT_EQ(io.TargetBitmap()->Width(), 2);
    proxy.Wait();
    EXPECT_EQ(proxy.Request().rfind("GET http://images.example:8080/p.tvt HTTP/1.1\r\n", 0), 0u) << proxy.Request();
    EXPECT_NE(proxy.Request().find("Proxy-Authorization: Basic dTpw\r\n"), std::string::npos);
  }
  // A port nobody listens on, no path, another scheme, and a body that is no image.
  int closedPort;
  {
    // The probe server sends an empty reply. After its scope ends, nothing listens on its port any
    // more.
    OneShotServer probe("");
    closedPort = probe.Port();
    // Connect once so the server thread ends; the port is then free again.
    TImageIO io;
    io.LoadFromURL("http://127.0.0.1:" + std::to_string(closedPort) + "/x");
  }
  for (const std::string& url :
       {"http://127.0.0.1:" + std::to_string(closedPort) + "/x.tvt", std::string("http://127.0.0.1"),
        std::string("ftp://127.0.0.1/x"), std::string("http:///x")}) {
    TImageIO io;
    Finishes f;
    f.Attach(io);
    // None of these throws. Each ends with AbortFlag set and a single finish notification.
    EXPECT_NO_THROW(io.LoadFromURL(url));
    EXPECT_TRUE(io.AbortFlag) << url;
    EXPECT_EQ(f.count, 1) << url;
  }
}

}  // namespace
}  // namespace tavrelo
