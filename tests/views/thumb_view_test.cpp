// SPDX-License-Identifier: GPL-3.0-or-later
// The thumbnail widget driven by real mouse, key and wheel events under the
// offscreen platform; what it paints is checked in a grab of the widget.
#include "views/thumb_view.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QWheelEvent>
#include <memory>
#include <vector>

namespace tavrelo {
namespace {

// The application object lives for the whole test run and goes before the
// process's exit handlers run (Qt's input devices must not outlive it).
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char arg0[] = "test_views";
    static char* argv[] = {arg0, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
  }
  void TearDown() override { app_.reset(); }

 private:
  std::unique_ptr<QApplication> app_;
};
const ::testing::Environment* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);  // gtest takes ownership

void App() { ASSERT_NE(QApplication::instance(), nullptr); }

void Solid(TIEBitmap& b, int w, int h, TIEColorTriple c) {
  b.SetLocationHint(ieRam);
  ASSERT_TRUE(b.AllocatePixels(w, h, ie24bgr));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) std::memcpy(b.RowPointer(y) + 3 * x, &c, 3);
}

// A view set up like the main window's strip: 240-pixel cells in one row.
struct AppReady {
  AppReady() { App(); }
};
struct Strip : AppReady {
  TThumbView view;
  explicit Strip(int count, int width = 1000, int height = 280) {
    view.SetBorderStyle(bsNone);
    view.SetThumbWidth(240);
    view.SetThumbHeight(240);
    view.SetThumbnailsBorderWidth(1);
    view.SetThumbnailsBorderColor(0x808000);
    view.SetSelectionColor(clBlue);
    view.SetBackground(0x404040);
    view.resize(width, height);
    const TIEColorTriple colours[] = {CreateRGB(255, 0, 0), CreateRGB(0, 255, 0), CreateRGB(255, 255, 0),
                                      CreateRGB(0, 255, 255)};
    for (int k = 0; k < count; ++k) {
      view.InsertBlank(k);
      TIEBitmap b;
      Solid(b, 240, 240, colours[k % 4]);
      view.StoreBitmap(k, &b);
    }
    view.show();
  }
  QImage Grab() { return view.grab().toImage().convertToFormat(QImage::Format_RGB32); }
};

QRgb Rgb(int r, int g, int b) { return qRgb(r, g, b); }

TEST(ThumbViewTest, CellsAndFramesArePaintedWhereTheLayoutPutsThem) {
  Strip s(3);
  QImage img = s.Grab();
  const QRgb expected[] = {Rgb(255, 0, 0), Rgb(0, 255, 0), Rgb(255, 255, 0)};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(img.pixel(4 + 244 * k + 120, 124), expected[k]);
    EXPECT_EQ(img.pixel(4 + 244 * k - 1, 124), Rgb(0, 128, 128));  // thumbnail border
  }
  EXPECT_EQ(img.pixel(1, 124), Rgb(0x40, 0x40, 0x40));  // view background
  EXPECT_EQ(img.pixel(4 + 244 * 3 + 50, 124), Rgb(0x40, 0x40, 0x40));
  // The 3-D frame on the image: grey top-left, white bottom-right.
  EXPECT_EQ(img.pixel(4 + 120, 4), Rgb(128, 128, 128));
  EXPECT_EQ(img.pixel(4 + 120, 4 + 239), Rgb(255, 255, 255));

  // Selection frame: one pixel without the focus, SelectionWidth with it.
  s.view.SelectAt(1);
  img = s.Grab();
  EXPECT_EQ(img.pixel(248 - 1, 124), Rgb(0, 0, 255));
  EXPECT_NE(img.pixel(248 - 2, 124), Rgb(0, 0, 255));
  s.view.activateWindow();
  s.view.setFocus();
  QApplication::processEvents();
  if (!s.view.hasFocus()) GTEST_SKIP() << "the platform gives no keyboard focus";
  img = s.Grab();
  EXPECT_EQ(img.pixel(248 - 2, 124), Rgb(0, 0, 255));
  EXPECT_EQ(img.pixel(248 - 3, 124), Rgb(0, 0, 255));
  EXPECT_NE(img.pixel(248 - 4, 124), Rgb(0, 0, 255));
}

// Insertions of one event-loop turn are laid out once, and the thumbnails drawn
// for the cells in sight stay through that layout.
TEST(ThumbViewTest, ManyInsertionsLayOutOnceAndKeepTheDrawnThumbnails) {
  Strip s(3);
  s.Grab();
  QApplication::processEvents();
  std::vector<int> drawn;
  for (int k = 0; k < 3; ++k) {
    drawn.push_back(s.view.DrawnHandleOf(k));
    ASSERT_GE(drawn.back(), 0);
  }
  const int passes = s.view.LayoutPasses();
  for (int k = 0; k < 2000; ++k) s.view.InsertBlank(3 + k);
  EXPECT_TRUE(s.view.LayoutPending());
  EXPECT_EQ(s.view.LayoutPasses(), passes);
  QApplication::processEvents();
  EXPECT_FALSE(s.view.LayoutPending());
  EXPECT_EQ(s.view.LayoutPasses(), passes + 1);
  EXPECT_EQ(s.view.CellLeft(2002), 4 + 2002 * 244);
  EXPECT_EQ(s.view.ContentWidth(), 4 + 2003 * 244);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(s.view.DrawnHandleOf(k), drawn[size_t(k)]) << k;
    EXPECT_NE(s.view.DrawnStore().Get(drawn[size_t(k)]), nullptr) << k;
  }
  // What is read before the event loop runs is laid out already.
  s.view.InsertBlank(0);
  EXPECT_EQ(s.view.CellLeft(2003), 4 + 2003 * 244);
  EXPECT_EQ(s.view.LayoutPasses(), passes + 2);
  const QImage img = s.Grab();
  EXPECT_EQ(img.pixel(4 + 244 + 120, 124), Rgb(255, 0, 0));  // the first frame, one cell on
}

TEST(ThumbViewTest, SmallImageIsEnlargedAndCentredInItsBox) {
  Strip s(1);
  s.view.SetBottomGap(40);  // box of 240 x 200
  TIEBitmap b;
  Solid(b, 40, 20, CreateRGB(0, 0, 200));
  s.view.StoreBitmap(0, &b);
  s.view.ThumbnailsBackground = 0x00FFFF;  // yellow margins
  s.view.SetThumbnailsBackgroundStyle(iebsSolid);
  const QImage img = s.Grab();
  // Drawn 240 x 120 from y = 4 + 40 to 4 + 159.
  EXPECT_EQ(img.pixel(4 + 120, 4 + 39), Rgb(255, 255, 0));
  EXPECT_EQ(img.pixel(4 + 120, 4 + 41), Rgb(0, 0, 200));
  EXPECT_EQ(img.pixel(4 + 120, 4 + 158), Rgb(0, 0, 200));
  EXPECT_EQ(img.pixel(4 + 120, 4 + 161), Rgb(255, 255, 0));
  EXPECT_EQ(img.pixel(4 + 1, 4 + 100), Rgb(0, 0, 200));
}

TEST(ThumbViewTest, BottomCaptionStripInItsColours) {
  Strip s(1);
  TIEMText* t = s.view.BottomCaptionOf(0);
  t->Background = clBlack;
  t->Font.Color = clWhite;
  t->AssignText("/some/where/a_long_file_name_that_cannot_fit_in_one_cell.gif*1");
  s.view.Relayout();
  const QImage img = s.Grab();
  const int hb = QFontMetrics(QFont(QString::fromStdString(t->Font.Name), t->Font.Size)).height();
  const int stripTop = 4 + 240 - hb - 1;
  int black = 0, white = 0;
  for (int x = 5; x < 4 + 239; ++x)
    for (int y = stripTop + 1; y < 4 + 238; ++y) {
      const QRgb p = img.pixel(x, y);
      black += p == Rgb(0, 0, 0);
      white += qRed(p) > 200 && qGreen(p) > 200 && qBlue(p) > 200;
    }
  EXPECT_GT(black, 200);
  EXPECT_GT(white, 20);                                         // the text itself
  EXPECT_EQ(img.pixel(4 + 120, stripTop - 6), Rgb(255, 0, 0));  // image above the strip
}

TEST(ThumbViewTest, PressSelectsAfterTheOwnersHandlerAndDragMovesTheFrame) {
  Strip s(4);
  for (int k = 0; k < 4; ++k) s.view.InfoCaptionOf(k)->AssignText(std::string(1, char('A' + k)));
  int selectedAtPress = -2, events = 0;
  // The owner's drag protocol: a press raises the flag, moves relocate the selection.
  s.view.OnMouseDown = [&](TThumbView& v, TIEMouseButton, Qt::KeyboardModifiers, int, int) {
    selectedAtPress = v.SelectedIndex();
    v.Tag = 1;
  };
  s.view.OnMouseMove = [&](TThumbView& v, Qt::KeyboardModifiers, int x, int y) {
    if (v.Tag == 1) v.Relocate(v.SelectedIndex(), v.IndexAt(x, y));
  };
  s.view.OnMouseUp = [&](TThumbView& v, TIEMouseButton, Qt::KeyboardModifiers, int, int) { v.Tag = 0; };
  s.view.OnImageSelect = [&](TThumbGrid&, int) { ++events; };

  QTest::mousePress(&s.view, Qt::LeftButton, {}, QPoint(130, 100));
  EXPECT_EQ(selectedAtPress, -1);
  EXPECT_EQ(s.view.SelectedIndex(), 0);
  QTest::mouseMove(&s.view, QPoint(246, 100));  // the gap: nothing moves
  QTest::mouseMove(&s.view, QPoint(600, 100));  // over cell 2
  QTest::mouseRelease(&s.view, Qt::LeftButton, {}, QPoint(600, 100));
  std::string order;
  for (int k = 0; k < 4; ++k) order += s.view.InfoCaptionOf(k)->Text();
  EXPECT_EQ(order, "BCAD");
  EXPECT_EQ(s.view.SelectedIndex(), 2);
  EXPECT_EQ(events, 1);
  QTest::mousePress(&s.view, Qt::RightButton, {}, QPoint(130, 100));
  QTest::mouseRelease(&s.view, Qt::RightButton, {}, QPoint(130, 100));
  EXPECT_EQ(s.view.SelectedIndex(), 2);
  EXPECT_EQ(events, 1);
}

TEST(ThumbViewTest, KeysAndWheelMoveSelectionAndView) {
  Strip s(6, 500, 280);
  s.view.SelectAt(0);
  s.view.setFocus();
  QTest::keyClick(&s.view, Qt::Key_Right);
  QTest::keyClick(&s.view, Qt::Key_Right);
  EXPECT_EQ(s.view.SelectedIndex(), 2);
  EXPECT_EQ(s.view.VisibilityOf(2), 2);  // scrolled into view
  EXPECT_GT(s.view.ScrollX(), 0);
  QTest::keyClick(&s.view, Qt::Key_End);
  EXPECT_EQ(s.view.SelectedIndex(), 5);
  QTest::keyClick(&s.view, Qt::Key_Home);
  EXPECT_EQ(s.view.ScrollX(), 0);

  // A column of cells scrolls by one row pitch per wheel notch.
  Strip col(5, 300, 500);
  col.view.SetGridWidth(1);
  const QPointF at(50, 50);
  QWheelEvent down(at, col.view.mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                   Qt::NoScrollPhase, false);
  QApplication::sendEvent(&col.view, &down);
  EXPECT_EQ(col.view.ScrollY(), 244);
  QWheelEvent up(at, col.view.mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                 Qt::NoScrollPhase, false);
  QApplication::sendEvent(&col.view, &up);
  EXPECT_EQ(col.view.ScrollY(), 0);
}

TEST(ThumbViewTest, PlaybackShowsOneCellAtTheCorner) {
  Strip s(3);
  for (int k = 0; k < 3; ++k) s.view.SetDelayOf(k, 20);
  s.view.SetAnimating(true);
  // The first step drew frame 0 and names frame 1 for the next paint.
  ASSERT_EQ(s.view.ShownFrame(), 1);
  QImage img = s.Grab();
  EXPECT_EQ(img.pixel(120, 120), Rgb(0, 255, 0));               // at (0, 0), no border offset
  EXPECT_EQ(img.pixel(244 + 120, 120), Rgb(0x40, 0x40, 0x40));  // nothing else drawn
  QTest::qWait(100);                                            // the timer keeps stepping
  EXPECT_TRUE(s.view.Animating());
  s.view.SetAnimating(false);
  img = s.Grab();
  EXPECT_EQ(img.pixel(4 + 244 + 120, 124), Rgb(0, 255, 0));
}

}  // namespace
}  // namespace tavrelo
