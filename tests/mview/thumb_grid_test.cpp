// SPDX-License-Identifier: GPL-3.0-or-later
// The thumbnail view's model without a window: list operations, selection, layout,
// captions, playback and the image store.
#include "mview/thumb_grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "mview/multi_image_io.h"

namespace tavrelo {
namespace {

// Fills a 24-bit bitmap with a colour derived from seed so images can be told apart.
void MakeImage(TIEBitmap& b, int w, int h, int seed, TIEPixelType t = ie24bgr) {
  b.SetLocationHint(ieRam);
  ASSERT_TRUE(b.AllocatePixels(w, h, t));
  for (int y = 0; y < h; ++y) {
    uint8_t* r = b.RowPointer(y);
    for (int x = 0; x < b.RowBytes(); ++x) r[x] = uint8_t(seed * 31 + x * 7 + y * 13);
  }
}

bool SamePixels(TIEBitmap& a, TIEBitmap& b) {
  if (a.Width() != b.Width() || a.Height() != b.Height() || a.PixelType() != b.PixelType()) return false;
  const int used = (a.Width() * a.BitsPerPixel() + 7) / 8;
  for (int y = 0; y < a.Height(); ++y) {
    std::vector<uint8_t> ra(a.RowPointer(y), a.RowPointer(y) + used);
    if (!std::equal(ra.begin(), ra.end(), b.RowPointer(y))) return false;
  }
  return true;
}

// Names the entries through their upper captions so that moves can be followed.
void Fill(TThumbGrid& v, const std::string& names) {
  for (char c : names) {
    v.InsertBlank(v.CountImages());
    v.UpperCaptionOf(v.CountImages() - 1)->AssignText(std::string(1, c));
  }
}
std::string Names(TThumbGrid& v) {
  std::string s;
  for (int i = 0; i < v.CountImages(); ++i) s += v.UpperCaptionOf(i)->Text();
  return s;
}

TEST(ImageListTest, InsertAndRemoveKeepTheSelectionRules) {
  TThumbGrid v;
  Fill(v, "ABC");
  v.InsertBlank(99);  // beyond the end appends
  EXPECT_EQ(v.CountImages(), 4);
  EXPECT_EQ(v.UpperCaptionOf(3)->Text(), "");
  EXPECT_EQ(v.UpperCaptionOf(4), nullptr);
  EXPECT_EQ(v.DelayOf(7), 0);

  struct Case {
    int selected, removed, expectSel;
    std::string expectName;  // name of the entry selected after the removal
  } cases[] = {
      {4, 2, 3, "E"},  // the same image stays selected
      {2, 2, 2, "D"},  // the next image takes the place
      {4, 4, 3, "D"},  // the last one goes: the new last is selected
      {1, 3, 1, "B"},  // removal after the selection changes nothing
  };
  for (const Case& c : cases) {
    TThumbGrid w;
    Fill(w, "ABCDE");
    w.MarkSelected(c.selected);
    EXPECT_TRUE(w.RemoveEntry(c.removed));
    EXPECT_EQ(w.SelectedIndex(), c.expectSel) << c.selected << "/" << c.removed;
    EXPECT_EQ(w.UpperCaptionOf(w.SelectedIndex())->Text(), c.expectName);
  }
  TThumbGrid one;
  Fill(one, "A");
  one.MarkSelected(0);
  one.DeleteAt(0);
  EXPECT_EQ(one.SelectedIndex(), -1);
  EXPECT_FALSE(one.RemoveEntry(0));
}

TEST(ImageListTest, RelocateMovesEntriesAndKeepsTheSelectionRule) {
  struct Case {
    int a, b, selBefore;
    std::string names;
    int selAfter;
  } cases[] = {
      {1, 3, 1, "ACDBE", 3},   // the moved entry stays selected
      {1, 3, 3, "ACDBE", 3},   // the selection keeps its number
      {0, 9, 0, "BCDEA", 4},   // beyond the end: moved to the end
      {2, 2, 2, "ABCDE", 2},   // refused
      {1, -1, 1, "ABCDE", 1},  // refused
  };
  for (const Case& c : cases) {
    TThumbGrid v;
    Fill(v, "ABCDE");
    v.MarkSelected(c.selBefore);
    v.Relocate(c.a, c.b);
    EXPECT_EQ(Names(v), c.names) << c.a << "->" << c.b;
    EXPECT_EQ(v.SelectedIndex(), c.selAfter) << c.a << "->" << c.b;
  }
}

TEST(ImageListTest, RefusedRelocateDoesNotStopPlaybackButAMoveDoes) {
  TThumbGrid v;
  Fill(v, "ABCDE");
  v.SetAnimating(true);
  v.Relocate(2, 2);
  v.Relocate(1, -1);
  EXPECT_TRUE(v.Animating());
  v.Relocate(1, 2);
  EXPECT_FALSE(v.Animating());
}

TEST(ImageListTest, WatchersSeeEveryChangeAndTheEnd) {
  std::vector<std::string> log;
  auto v = std::make_unique<TThumbGrid>();
  TThumbGrid* raw = v.get();
  auto note = [&log, raw](const char* who) {
    return [&log, who, raw](TIEViewContract*, int flag) {
      const char* kinds[] = {"none", "ins", "del"};
      log.push_back(std::string(who) + ":" + (flag ? "end" : kinds[raw->ChangeKind()]) + ":" +
                    std::to_string(raw->ChangeIndex()));
    };
  };
  const int keep = v->AddWatcher(note("a"), nullptr);
  const int gone = v->AddWatcher(note("b"), nullptr);
  (void)keep;
  v->InsertBlank(0);
  EXPECT_EQ(v->ChangeKind(), iecNone);  // reset after the notice
  v->RemoveWatcher(gone);
  v->InsertBlank(0);
  log.clear();
  v->RemoveAll();
  EXPECT_EQ(v->CountImages(), 0);
  EXPECT_EQ(v->SelectedIndex(), -1);
  EXPECT_EQ(v->Store().Count(), 0);
  EXPECT_EQ(std::count(log.begin(), log.end(), "a:del:0"), 2);
  log.clear();
  v->InsertBlank(0);
  v.reset();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "a:end:0");  // the removal was told before the end
  EXPECT_EQ(std::count(log.begin(), log.end(), "a:del:0"), 1);
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](auto& s) { return s[0] == 'b'; }), 0);
}

TEST(ImageListTest, ResolutionZeroKeepsThePreviousValue) {
  TThumbGrid v;
  v.SetResolutionX(96);
  v.SetResolutionX(0);
  EXPECT_EQ(v.ResolutionX(), 96);
}

// A host with a fixed text height, as a font of that size would give.
class FixedTextList : public TThumbGrid {
 public:
  int height = 13;
  int TextHeight(const TIEFont&, const std::string& t) override { return t.empty() ? 0 : height; }
  int TextWidth(const TIEFont&, const std::string& t) override { return 7 * int(t.size()); }
};

TEST(ImageListTest, CaptionsOnlyWidenTheGaps) {
  FixedTextList v;
  v.InsertBlank(0);
  v.BottomCaptionOf(0)->AssignText("x");
  EXPECT_EQ(v.BottomGap(), 17);  // 13 + 4 with the 3-D style
  v.height = 9;
  v.BottomCaptionOf(0)->AssignText("y");
  EXPECT_EQ(v.BottomGap(), 17);
  v.UpperCaptionOf(0)->AssignText("z");
  EXPECT_EQ(v.UpperGap(), 11);
  v.SetStyle(iemsFlat);
  v.SetBottomGap(0);
  v.height = 13;
  v.BottomCaptionOf(0)->AssignText("x");
  EXPECT_EQ(v.BottomGap(), 15);
  EXPECT_EQ(v.BottomCaptionOf(0)->Text(), "x");
}

TEST(ImageListTest, LongCaptionsKeepTheirTail) {
  auto width = [](const std::string& s) { return 7 * int(s.size()); };
  EXPECT_EQ(ShortenCaption("short", 100, width), "short");
  // 240 pixels hold 34 characters: "..." and the last 31 of the path.
  const std::string path = "/home/someone/pictures/holiday/2026/summer/beach_sunset_0001.gif*12";
  const std::string s = ShortenCaption(path, 240, width);
  EXPECT_EQ(s, "..." + path.substr(path.size() - 31));
  EXPECT_EQ(ShortenCaption("abcdef", 1, width), "...f");
  // Characters, not bytes, are dropped.
  EXPECT_EQ(ShortenCaption("\xC3\xA9\xC3\xA9\xC3\xA9", 5 * 7, width), "...\xC3\xA9");
}

TEST(LayoutTest, OneRowOfMainWindowCells) {
  TThumbGrid v;
  v.SetThumbWidth(240);
  v.SetThumbHeight(240);
  v.SetClientSize(800, 260);
  for (int k = 0; k < 5; ++k) v.InsertBlank(k);
  for (int k = 0; k < 5; ++k) {
    EXPECT_EQ(v.CellLeft(k), 4 + 244 * k);
    EXPECT_EQ(v.CellTop(k), 4);
  }
  EXPECT_EQ(v.ContentWidth(), 244 * 5 + 4);
  // Borders between cells belong to nobody; the last row and column of a cell do.
  EXPECT_EQ(v.IndexAt(244, 10), -1);
  EXPECT_EQ(v.IndexAt(247, 10), -1);
  EXPECT_EQ(v.IndexAt(248, 10), 1);
  EXPECT_EQ(v.IndexAt(243, 243), 0);
  EXPECT_EQ(v.IndexAt(243, 244), -1);
  EXPECT_EQ(v.IndexAt(2, 10), -1);
  EXPECT_EQ(v.IndexAt(4 + 244 * 5, 10), -1);  // past the last entry
  EXPECT_EQ(v.VisibilityOf(0), 2);
  EXPECT_EQ(v.VisibilityOf(3), 1);
  EXPECT_EQ(v.VisibilityOf(4), 0);
  // Scrolled by one cell pitch the second cell sits where the first was.
  v.SetViewX(244);
  EXPECT_EQ(v.IndexAt(10, 10), 1);
  EXPECT_EQ(v.CellLeft(1), 4);
}

TEST(LayoutTest, AutomaticColumnCount) {
  TThumbGrid v;
  v.SetGridWidth(-1);
  v.SetClientSize(500, 400);
  for (int k = 0; k < 9; ++k) v.InsertBlank(k);
  EXPECT_EQ(v.ColumnsPerRow(), 4);
  EXPECT_EQ(v.RowOf(4), 1);
  EXPECT_EQ(v.ColumnOf(4), 0);
  EXPECT_EQ(v.CellTop(4), 4 + 104);
  v.SetClientSize(90, 400);  // narrower than a cell: one single row
  EXPECT_EQ(v.ColumnsPerRow(), 0);
  EXPECT_EQ(v.RowOf(8), 0);
  EXPECT_EQ(v.ColumnOf(8), 8);
}

TEST(LayoutTest, ScrollBarScaleFor16BitRanges) {
  TThumbGrid v;
  v.SetClientSize(1000, 200);
  for (int k = 0; k < 2000; ++k) v.InsertBlank(k);
  const int maxX = v.MaxScrollX();
  EXPECT_EQ(maxX, 104 * 2000 + 4 - 1000);
  const TIEScrollInfo& h = v.HScrollInfo();
  ASSERT_TRUE(h.visible);
  const double scale = (1000.0 + maxX - 1) / 65536.0;
  EXPECT_DOUBLE_EQ(h.scale, scale);
  EXPECT_EQ(h.page, int(std::nearbyint(1000 / scale)));
  EXPECT_FALSE(v.VScrollInfo().visible);
  v.ScrollBy(false, TThumbGrid::TScrollAction::Thumb, 65535);
  EXPECT_EQ(v.ScrollX(), std::min(maxX, int(std::nearbyint(65535 * scale))));
  v.ScrollBy(false, TThumbGrid::TScrollAction::Top);
  v.ScrollBy(false, TThumbGrid::TScrollAction::LineDown);
  EXPECT_EQ(v.ScrollX(), 104);
  EXPECT_EQ(h.position, int(std::nearbyint(104 / scale)));
  // Removing entries pulls the scroll position back into range.
  v.SetViewX(maxX);
  int changes = 0;
  v.OnViewChange = [&](TThumbGrid&, int) { ++changes; };
  while (v.CountImages() > 5) v.RemoveEntry(v.CountImages() - 1);
  v.Relayout();
  EXPECT_EQ(v.ScrollX(), v.MaxScrollX());
  EXPECT_EQ(changes, 1);
}

TEST(LayoutTest, SingleModePutsEveryEntryAtTheCorner) {
  TThumbGrid v;
  v.SetClientSize(500, 500);
  for (int k = 0; k < 3; ++k) v.InsertBlank(k);
  v.SetDisplayMode(mdSingle);
  EXPECT_EQ(v.CellLeft(2), 0);
  EXPECT_EQ(v.CellTop(2), 0);
  EXPECT_EQ(v.IndexAt(5, 5), 0);
  EXPECT_EQ(v.IndexAt(150, 5), -1);
}

TEST(SelectionTest, MouseAndKeys) {
  TThumbGrid v;
  v.SetClientSize(1000, 120);
  for (int k = 0; k < 4; ++k) v.InsertBlank(k);
  std::vector<int> events;
  v.OnImageSelect = [&](TThumbGrid&, int i) { events.push_back(i); };
  v.MousePress(110, 10, true, false, false, false);  // cell 1
  EXPECT_EQ(v.SelectedIndex(), 1);
  v.MouseRelease(110, 10, true);
  v.MousePress(105, 10, true, false, false, false);  // border: keeps the selection
  v.MouseRelease(105, 10, true);
  v.MousePress(10, 10, false, false, false, false);  // right button: nothing at all
  v.MouseRelease(10, 10, false);
  EXPECT_EQ(events, (std::vector<int>{1, 1}));
  EXPECT_EQ(v.SelectedIndex(), 1);

  events.clear();
  v.KeyPress(TIEKey::End, false, false);
  v.KeyPress(TIEKey::Right, false, false);   // past the end: stays, still reported
  v.KeyPress(TIEKey::PageUp, false, false);  // one row: the page is empty
  v.KeyPress(TIEKey::Left, false, false);
  v.KeyPress(TIEKey::Home, false, false);
  EXPECT_EQ(events, (std::vector<int>{3, 3, 3, 2, 0}));
}

TEST(SelectionTest, KeysScrollTheSelectionIntoView) {
  TThumbGrid v;
  v.SetClientSize(300, 120);
  for (int k = 0; k < 10; ++k) v.InsertBlank(k);
  v.SelectAt(0);
  for (int k = 0; k < 5; ++k) v.KeyPress(TIEKey::Right, false, false);
  EXPECT_EQ(v.SelectedIndex(), 5);
  EXPECT_EQ(v.VisibilityOf(5), 2);
  EXPECT_EQ(v.CellLeft(5) + 100 + 4, 300);  // cell plus border ends at the right edge
  v.KeyPress(TIEKey::Home, false, false);
  EXPECT_EQ(v.ScrollX(), 0);
}

TEST(PlaybackTest, DelaysFloorAndLooping) {
  TThumbGrid v;
  const int delays[] = {100, 0, 50};
  for (int k = 0; k < 3; ++k) {
    v.InsertBlank(k);
    v.SetDelayOf(k, delays[k]);
  }
  v.MarkSelected(1);
  int selects = 0;
  v.OnImageSelect = [&](TThumbGrid&, int) { ++selects; };
  v.SetAnimating(true);
  EXPECT_EQ(v.SelectedIndex(), -1);
  EXPECT_EQ(v.DisplayMode(), mdSingle);
  std::vector<int> intervals{v.TimerInterval()};
  for (int k = 0; k < 3; ++k) {
    v.TimerFired();
    intervals.push_back(v.TimerInterval());
  }
  EXPECT_EQ(intervals, (std::vector<int>{100, 10, 50, 100}));
  // The selection cannot change while playing; clicks still report it.
  v.MousePress(10, 10, true, false, false, false);
  v.MouseRelease(10, 10, true);
  EXPECT_EQ(v.SelectedIndex(), -1);
  EXPECT_EQ(selects, 1);
  v.SetDisplayMode(mdGrid);  // only remembered while playing
  EXPECT_EQ(v.DisplayMode(), mdSingle);
  v.SetAnimating(false);
  EXPECT_EQ(v.TimerInterval(), -1);
  EXPECT_EQ(v.DisplayMode(), mdGrid);
  EXPECT_EQ(v.SelectedIndex(), 1);
}

TEST(PlaybackTest, WithoutLoopTheLastFrameStaysItsDelayThenTheStripComesBack) {
  TThumbGrid v;
  for (int k = 0; k < 2; ++k) v.InsertBlank(k);
  v.SetDelayOf(1, 70);
  v.LoopAnimation = false;
  v.MarkSelected(0);
  v.SetAnimating(true);
  EXPECT_EQ(v.ShownFrame(), 1);
  v.TimerFired();  // the last frame is shown for its own delay
  EXPECT_TRUE(v.Animating());
  EXPECT_EQ(v.TimerInterval(), 70);
  v.TimerFired();
  EXPECT_FALSE(v.Animating());
  EXPECT_EQ(v.TimerInterval(), -1);
  EXPECT_EQ(v.DisplayMode(), mdGrid);
  EXPECT_EQ(v.SelectedIndex(), 0);
  v.SetAnimating(false);  // nothing to stop
  EXPECT_EQ(v.SelectedIndex(), 0);
  // An insertion stops a running playback.
  v.SetAnimating(true);
  v.InsertBlank(0);
  EXPECT_FALSE(v.Animating());
}

TEST(ImageStoreTest, PixelsSurviveTheFileAndTheCache) {
  TIEVirtualDIBList store(2);
  std::vector<std::unique_ptr<TIEBitmap>> originals;
  std::vector<int> handles;
  for (int k = 0; k < 6; ++k) {
    auto b = std::make_unique<TIEBitmap>();
    MakeImage(*b, 37 + k, 11 + k, k, k % 2 ? ie1bw : ie24bgr);
    if (k == 4) {
      TIEBitmap* a = b->AlphaPlane();
      for (int y = 0; y < a->Height(); ++y) std::memset(a->RowPointer(y), y * 9, size_t(a->Width()));
    }
    handles.push_back(store.Add(*b));
    ASSERT_GE(handles.back(), 0);
    originals.push_back(std::move(b));
  }
  for (int pass = 0; pass < 2; ++pass)
    for (int k = 0; k < 6; ++k) {
      TIEBitmap* got = store.Get(handles[size_t(k)]);
      ASSERT_NE(got, nullptr);
      EXPECT_TRUE(SamePixels(*got, *originals[size_t(k)])) << k;
      EXPECT_LE(store.CachedCount(), 2);
    }
  TIEBitmap* withAlpha = store.Get(handles[4]);
  ASSERT_TRUE(withAlpha->HasAlphaPlane());
  EXPECT_EQ(withAlpha->AlphaPlane()->RowPointer(3)[0], 27);
  // A change made in memory is written back when the image leaves the cache.
  store.Get(handles[0])->RowPointer(0)[0] = 0xAB;
  store.MarkChanged(handles[0]);
  store.Get(handles[1]);
  store.Get(handles[2]);
  EXPECT_EQ(store.Get(handles[0])->RowPointer(0)[0], 0xAB);
}

TEST(ImageStoreTest, BlocksAreReusedAndTheFileGrowsAndShrinks) {
  TIEVirtualDIBList store(1);
  EXPECT_EQ(store.FileSize(), 65536);
  TIEBitmap big, small;
  MakeImage(big, 200, 200, 1);
  MakeImage(small, 20, 20, 2);
  const int a = store.Add(big), b = store.Add(big), c = store.Add(big);
  EXPECT_EQ(store.FileSize() % 65536, 0);
  EXPECT_GE(store.FileSize(), 3 * TIEVirtualDIBList::BlockSize(200, 200, ie24bgr, false));
  const int64_t freed = store.BlockOffset(b);
  store.Remove(b);
  const int d = store.Add(small);  // the first freed block large enough
  EXPECT_EQ(store.BlockOffset(d), freed);
  EXPECT_TRUE(SamePixels(*store.Get(c), big));
  for (int h : {a, c, d}) store.Remove(h);
  EXPECT_EQ(store.Count(), 0);
  EXPECT_EQ(store.FileSize(), 65536);
  EXPECT_EQ(store.Get(a), nullptr);  // stale handles answer nothing
}

TEST(ImageStoreTest, StoreTypeDecidesTheStoredSize) {
  for (TIEStoreType t : {ietNormal, ietThumb}) {
    TThumbGrid v;
    v.SetThumbWidth(240);
    v.SetThumbHeight(240);
    v.SetStoreType(t);
    v.InsertBlank(0);
    TIEBitmap b;
    MakeImage(b, 1000, 500, 3);
    v.StoreBitmap(0, &b);
    const int h = v.PixelsOf(0);
    EXPECT_EQ(v.Store().Width(h), t == ietThumb ? 240 : 1000);
    EXPECT_EQ(v.Store().Height(h), t == ietThumb ? 120 : 500);
    EXPECT_EQ(v.ImageOriginalWidth(0), 1000);
  }
}

TEST(ImageStoreTest, SmallImagesAreDrawnEnlargedAndCentred) {
  TThumbGrid v;
  v.SetThumbWidth(240);
  v.SetThumbHeight(240);
  v.InsertBlank(0);
  TIEBitmap b;
  MakeImage(b, 40, 20, 5);
  v.StoreBitmap(0, &b);
  TIEBitmap* t = v.DrawnThumbnail(0, 240, 200);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Width(), 240);
  EXPECT_EQ(t->Height(), 120);
  // Nearest pixel: each source pixel becomes a 6 x 6 block.
  EXPECT_EQ(t->RowPointer(6)[6 * 3], b.RowPointer(1)[3]);
  EXPECT_EQ(v.DrawnThumbnail(0, 240, 200), t);  // cached for the same box
  // A one-bit image stays one-bit when enlarged and goes grey when reduced.
  TIEBitmap bw;
  MakeImage(bw, 8, 8, 0, ie1bw);
  for (int y = 0; y < 8; ++y) bw.RowPointer(y)[0] = 0x55;  // odd columns white
  v.StoreBitmap(0, &bw);
  EXPECT_EQ(v.DrawnThumbnail(0, 16, 16)->PixelType(), ie1bw);
  v.Relayout();
  TIEBitmap* grey = v.DrawnThumbnail(0, 4, 4);
  ASSERT_EQ(grey->PixelType(), ie24bgr);
  EXPECT_EQ(grey->Width(), 4);
  EXPECT_EQ(grey->RowPointer(0)[0], 127);
}

TEST(ImageStoreTest, PlaceholderIsWhiteWithABlueMark) {
  TThumbGrid v;
  TIEBitmap b;
  v.DrawPlaceholder(b);
  ASSERT_EQ(b.Width(), 100);
  ASSERT_EQ(b.Height(), 100);
  int blue = 0, white = 0, grey = 0;
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 100; ++x) {
      const TIEColorTriple c = b.PixelColor(x, y);
      blue += c == CreateRGB(0, 0, 255);
      white += c == CreateRGB(255, 255, 255);
      grey += c == CreateRGB(128, 128, 128);
    }
  EXPECT_GT(blue, 300);
  EXPECT_GT(grey, 20);
  EXPECT_GT(white, 5000);
  EXPECT_EQ(b.PixelColor(0, 0), CreateRGB(255, 255, 255));
}

}  // namespace
}  // namespace tavrelo
