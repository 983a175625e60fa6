// SPDX-License-Identifier: GPL-3.0-or-later
#include "io/image_holder.h"

#include <gtest/gtest.h>

#include <memory>

#include "image/stream.h"
#include "io/image_io.h"
#include "io/io_test_util.h"
#include "support/test_support.h"

namespace tavrelo {
namespace {

// TColor keeps red in its low byte, so this value is pure blue, the same colour as CreateRGB(0, 0,
// 255) in the checks below.
constexpr TColor kBlue = 0xFF0000;  // red in the low byte

// EmptyImage does not free the 640 x 480 picture down to nothing: it leaves a 1 x 1 picture filled
// with the background colour.
TEST(ImageHolder, EmptyImageLeavesOnePixelOfTheBackground) {
  TImageHolder h;
  h.SetBackground(kBlue);
  ASSERT_TRUE(h.IEBitmap()->AllocatePixels(640, 480, ie24bgr));
  h.EmptyImage();
  EXPECT_EQ(h.IEBitmap()->Width(), 1);
  EXPECT_EQ(h.IEBitmap()->Height(), 1);
  EXPECT_EQ(h.IEBitmap()->PixelColor(0, 0), CreateRGB(0, 0, 255));
}

// ClearImage on a holder without pixels records no step. With pixels, the second clear's step
// replaces the first one, and that step holds a picture that is already blue. Undoing it therefore
// does not bring back the green fill.
TEST(ImageHolder, ClearImageKeepsOneUndoStepOnlyWhenThereArePixels) {
  TImageHolder h;
  h.ClearImage();
  EXPECT_EQ(h.UndoCount(), 0);
  EXPECT_FALSE(h.IEBitmap()->HasPixels());

  ASSERT_TRUE(h.IEBitmap()->AllocatePixels(3, 2, ie24bgr));
  h.IEBitmap()->FillAll(0x00FF00);
  h.SetBackground(kBlue);
  h.ClearImage();
  h.ClearImage();
  ASSERT_EQ(h.UndoCount(), 1);  // UndoLimit 1
  EXPECT_EQ(h.UndoName(0), "Clear");
  EXPECT_EQ(h.IEBitmap()->PixelColor(2, 1), CreateRGB(0, 0, 255));
  ASSERT_TRUE(h.Undo());
  EXPECT_EQ(h.IEBitmap()->PixelColor(2, 1), CreateRGB(0, 0, 255));  // the newest step
  // Turning AutoUndo off stops ClearImage from recording a step at all.
  h.AutoUndo = false;
  h.ClearImage();
  EXPECT_EQ(h.UndoCount(), 0);
}

// Switching the legacy mode on and off keeps the size and the green pixels. The attached
// component's target follows whichever bitmap the holder currently exposes, and PlatformBitmap is
// non-null only in legacy mode.
TEST(ImageHolder, LegacySwitchKeepsThePixels) {
  TImageHolder h;
  TImageIO io(&h);
  ASSERT_TRUE(h.IEBitmap()->AllocatePixels(3, 2, ie24bgr));
  h.IEBitmap()->FillAll(0x00FF00);
  EXPECT_EQ(h.PlatformBitmap()->Width, 3);  // legacy: pixels live in the platform bitmap
  for (bool legacy : {false, true}) {
    h.SetLegacyBitmap(legacy);
    EXPECT_EQ(h.PlatformBitmap() != nullptr, legacy);
    ASSERT_EQ(h.IEBitmap()->Width(), 3);
    EXPECT_EQ(h.IEBitmap()->PixelColor(2, 1), CreateRGB(0, 255, 0));
    EXPECT_EQ(io.TargetBitmap(), h.IEBitmap());
  }
}

// Two components share one holder. A load through one is seen through the other's TargetBitmap,
// but format and name stay in the loading component's own record, whose default format is 0. The
// change callback fires exactly once for the load.
TEST(ImageHolder, ComponentsShareTheBitmapButKeepTheirOwnRecords) {
  testing::RegisterTestFormat();
  const std::string dir = testing::TempDir();
  const auto tvt = testing::MakeTVT(5, 3, 120, 120);
  WriteWholeFile(dir + "/f.tvt", tvt.data(), tvt.size());

  TImageHolder h;
  int changes = 0;
  h.OnImageChange = [&](TImageHolder&) { ++changes; };
  h.SetBackground(kBlue);
  // SetBackground may itself raise OnImageChange, so the count restarts here and counts only the
  // load.
  changes = 0;
  TImageIO writer(&h), reader(&h);
  EXPECT_EQ(writer.TargetBitmap(), h.IEBitmap());
  EXPECT_EQ(reader.TargetBitmap(), h.IEBitmap());
  EXPECT_FALSE(reader.OwnsBitmap());
  reader.LoadFromFile(dir + "/f.tvt");
  ASSERT_FALSE(reader.AbortFlag);
  EXPECT_EQ(h.IEBitmap()->Width(), 5);
  EXPECT_EQ(writer.TargetBitmap()->Width(), 5);
  EXPECT_EQ(reader.ParamRecord().FileFormat, testing::kTestFormat);
  EXPECT_EQ(writer.ParamRecord().FileFormat, 0);
  // The file's 120 dpi is passed on to the holder.
  EXPECT_EQ(h.ResolutionX(), 120);
  EXPECT_EQ(changes, 1);
  // The view's colour wins over the component's own.
  EXPECT_EQ(reader.Background(), kBlue);
  reader.SetBackground(0);
  EXPECT_EQ(reader.Background(), kBlue);
  // A record reset takes the image size and the view's resolution.
  writer.ParamRecord().ResetToDefaults();
  EXPECT_EQ(writer.ParamRecord().PixelWidth, 5);
  EXPECT_EQ(writer.ParamRecord().ResolutionX(), 120);
}

// The holder's own IO component and the outside one both watch it, which makes two watchers. When
// the holder is destroyed, the outside component drops its pointer and falls back to a bitmap it
// owns.
TEST(ImageHolder, ComponentsDetachWhenTheHolderGoesAway) {
  auto h = std::make_unique<TImageHolder>();
  TImageIO io(h.get());
  TImageIO& own = h->IO();
  EXPECT_EQ(own.AttachedHolder(), h.get());
  EXPECT_EQ(h->WatcherCount(), 2);
  h.reset();
  EXPECT_EQ(io.AttachedHolder(), nullptr);
  EXPECT_TRUE(io.OwnsBitmap());
  ASSERT_NE(io.TargetBitmap(), nullptr);
  io.TargetBitmap()->AllocatePixels(2, 2, ie24bgr);  // a bitmap of its own, usable
  EXPECT_EQ(io.TargetBitmap()->Width(), 2);
}

// Zero for either resolution is refused and the earlier 96 x 72 stays. Removing a watcher, or an
// unknown id such as -1, leaves the rest in place. The counts are read after the holder is gone:
// the remaining watcher saw one call with flag 0 and one with another flag.
TEST(ViewContract, ZeroResolutionIsIgnoredAndRemovedWatchersStayQuiet) {
  int calls0 = 0, calls1 = 0, removedCalls = 0;
  {
    TImageHolder h;
    h.SetResolution(96, 72);
    h.SetResolutionX(0);
    h.SetResolutionY(0);
    EXPECT_EQ(h.ResolutionX(), 96);
    EXPECT_EQ(h.ResolutionY(), 72);
    h.AddWatcher([&](TIEViewContract*, int flag) { (flag == 0 ? calls0 : calls1)++; }, nullptr);
    const int gone = h.AddWatcher([&](TIEViewContract*, int) { ++removedCalls; }, nullptr);
    h.RemoveWatcher(gone);
    h.RemoveWatcher(-1);
    h.NotifyWatchers();
  }
  EXPECT_EQ(calls0, 1);
  EXPECT_EQ(calls1, 1);
  EXPECT_EQ(removedCalls, 0);
}

TEST(ViewContract, ComponentFollowsAViewThatReplacesItsBitmap) {
  // A view that owns two bitmaps and swaps between them.
  class SwapView : public TIEViewContract {
   public:
    ~SwapView() override { NotifyDestroying(); }
    // The returned bitmap depends on second, so flipping it and notifying acts like a view that
    // replaces its bitmap.
    TIEBitmap* IEBitmap() override { return second ? &b : &a; }
    bool HasAlphaChannel() override { return false; }
    void Update() override {}
    void PostRefresh() override {}
    void HoldPainting() override {}
    void ReleasePainting() override {}
    void ReleasePaintingNoLayout() override {}
    TIEBitmap a, b;
    bool second = false;
  };
  SwapView v;
  TImageIO io(&v);
  EXPECT_EQ(io.TargetBitmap(), &v.a);
  v.second = true;
  // A notification makes the component ask the view for its bitmap again.
  v.NotifyWatchers();
  EXPECT_EQ(io.TargetBitmap(), &v.b);
  TIEBitmap mine;
  // Attaching a plain bitmap detaches the component from the view and removes it from the view's
  // watchers.
  io.AttachBitmap(&mine);
  EXPECT_EQ(io.AttachedHolder(), nullptr);
  EXPECT_EQ(v.WatcherCount(), 0);
  EXPECT_EQ(io.TargetBitmap(), &mine);
}

}  // namespace
}  // namespace tavrelo

namespace tavrelo {
namespace {

// A load into an attached platform picture writes straight into that picture and resizes it to the
// file's 4 x 3, even though the picture was resized to 7 x 5 after attaching. No alpha plane is
// added.
TEST(PictureAttachment, LoadsLandInThePictureBitmapWithoutAlpha) {
  testing::RegisterTestFormat();
  const std::string dir = testing::TempDir();
  const auto tvt = testing::MakeTVT(4, 3, 72, 72, 50);
  WriteWholeFile(dir + "/p.tvt", tvt.data(), tvt.size());
  TIEPlatformBitmap picture;
  picture.SetSize(2, 2);
  TImageIO io;
  io.SetAttachedTImage(&picture);
  EXPECT_FALSE(io.OwnsBitmap());
  EXPECT_EQ(io.AttachedTImage(), &picture);
  picture.SetSize(7, 5);  // changed behind the component's back: re-wrapped at the next call
  io.LoadFromFile(dir + "/p.tvt");
  ASSERT_FALSE(io.AbortFlag);
  EXPECT_EQ(picture.Width, 4);
  EXPECT_EQ(picture.Height, 3);
  EXPECT_EQ(picture.Row(0)[0], 50);
  EXPECT_FALSE(io.TargetBitmap()->HasAlphaPlane());
  // Detaching the picture gives the component a bitmap of its own again.
  io.SetAttachedTImage(nullptr);
  EXPECT_TRUE(io.OwnsBitmap());
  EXPECT_EQ(picture.Width, 4);  // the picture itself is left alone
}

}  // namespace
}  // namespace tavrelo
