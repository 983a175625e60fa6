// SPDX-License-Identifier: GPL-3.0-or-later
// The strip's edits: crop, resize, turns and flips, reverse, ping-pong, speed,
// drop duplicates, keep every Nth, and the caption drawn at Create. Each acts
// on the selected frames (all frames when fewer than two are selected) through
// the edit engine the command-line tool uses, and is one undoable step.
#include <QApplication>
#include <QInputDialog>
#include <QMenu>
#include <QToolButton>
#include <QUndoStack>
#include <algorithm>
#include <memory>
#include <numeric>

#include "app/edit_dialogs.h"
#include "app/frame_history.h"
#include "app/main_window.h"
#include "image/params.h"
#include "mview/frame_list.h"
#include "mview/multi_image_io.h"
#include "views/thumb_view.h"

namespace tavrelo {

namespace {

// Status lines use this for counts: 1 gives "1 frame" and 3 gives "3 frames".
QString FramesText(int n) { return n == 1 ? QStringLiteral("1 frame") : QStringLiteral("%1 frames").arg(n); }

// Shows a wait cursor while an edit works through the frames.
struct WaitCursor {
  // Each construction is paired with one restore in the destructor, so the wait cursor goes away
  // on every return path of the edit holding it, including the early failure returns in
  // EditPictures.
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

}  // namespace

// ControlsOf checks pmEdit1 for null before taking its menuAction, so before this runs, switching
// the Edit command reaches only its button.
void TForm1::BuildEditMenu() {
  pmEdit1 = new QMenu("Edit", this);
  pmEdit1->setObjectName("pmEdit1");
  // The handler is generic, so one helper takes both member-function pointers and lambdas. Passing
  // this as the context ties each connection to the window's lifetime.
  auto add = [this](const QString& text, const char* name, auto handler) {
    QAction* a = pmEdit1->addAction(text);
    a->setObjectName(name);
    connect(a, &QAction::triggered, this, handler);
    return a;
  };
  add("Crop...", "pmCrop1", &TForm1::CropClick);
  add("Resize...", "pmResize1", &TForm1::ResizeClick);
  pmEdit1->addSeparator();
  add("Rotate 90\u00b0 clockwise", "pmRotate901", [this] { EditPictures(TFrameOp::Rotate(90)); });
  add("Rotate 180\u00b0", "pmRotate1801", [this] { EditPictures(TFrameOp::Rotate(180)); });
  // The counter-clockwise entry passes 270, so Rotate's angle follows the clockwise sense of the
  // 90 entry.
  add("Rotate 90\u00b0 counter-clockwise", "pmRotate2701", [this] { EditPictures(TFrameOp::Rotate(270)); });
  add("Flip horizontally", "pmFlipH1", [this] { EditPictures(TFrameOp::Flip(false)); });
  add("Flip vertically", "pmFlipV1", [this] { EditPictures(TFrameOp::Flip(true)); });
  pmEdit1->addSeparator();
  add("Reverse", "pmReverse1", &TForm1::ReverseFrames);
  add("Ping-pong", "pmPingPong1", &TForm1::PingPongFrames);
  add("Speed...", "pmSpeed1", &TForm1::SpeedClick);
  add("Drop duplicates...", "pmDedupe1", &TForm1::DedupeClick);
  add("Keep every Nth frame...", "pmEvery1", &TForm1::EveryClick);
  pmEdit1->addSeparator();
  add("Caption...", "pmCaption1", &TForm1::CaptionClick);
}

// A selection of two or more frames is edited as is; otherwise every frame is. Example: with 5
// frames and only frame 3 selected, the result is {0,1,2,3,4}. An empty strip gives an empty list.
std::vector<int> TForm1::EditedFrames() const {
  std::vector<int> frames = SelectedFrames();
  if (frames.size() >= 2) return frames;
  frames.resize(size_t(ThumbView1->CountImages()));
  std::iota(frames.begin(), frames.end(), 0);
  return frames;
}

// The result is parallel to frames. A frame without an info caption gets -1 rather than a parsed
// delay.
std::vector<int> TForm1::DelaysOf(const std::vector<int>& frames) const {
  std::vector<int> delays;
  for (int i : frames) {
    const TIEMText* info = ThumbView1->InfoCaptionOf(i);
    delays.push_back(info ? DelayOfText(info->Text()) : -1);
  }
  return delays;
}

// The error goes to the status line with no path part. Returning false lets callers write "return
// EditFailed(...)".
bool TForm1::EditFailed(const QString& text) {
  lastEditError_ = text;
  SetStatus(text, QString());
  return false;
}

// Works in two phases. Every frame is copied, transformed and held first, and only when all
// succeed does one history step take the held pixels, in the same order as frames. Any failure
// frees what was already held, so the strip stays unchanged.
bool TForm1::EditPictures(const TFrameOp& op) {
  if (converting_ || adding_) return false;
  const std::vector<int> frames = EditedFrames();
  if (frames.empty()) return false;
  ThumbView1->SetAnimating(false);
  lastEditError_.clear();
  WaitCursor wait;
  std::vector<int> held;
  const auto fail = [&](const QString& text) {
    for (int handle : held) ThumbView1->FreeHeldPixels(handle);
    return EditFailed(text);
  };
  for (int i : frames) {
    TIEBitmap bmp;
    // Frame numbers shown to the user are 1-based, so index 0 reads "Frame 1".
    if (!ThumbView1->CopyImage(i, bmp)) return fail(QStringLiteral("Frame %1 has no picture to edit").arg(i + 1));
    std::string why;
    if (!ApplyFrameOp(bmp, op, &why))
      return fail(QStringLiteral("Frame %1: %2").arg(i + 1).arg(QString::fromStdString(why)));
    const int handle = ThumbView1->HoldPixels(bmp);
    if (handle < 0) return fail(QStringLiteral("Frame %1 cannot be stored").arg(i + 1));
    held.push_back(handle);
  }
  const QString name = QString::fromStdString(op.Describe());
  // Only the first letter is upper-cased: a description "flip" would read "Flip" in both the undo
  // entry and the status line.
  History->EditPictures(frames, held, op, name.left(1).toUpper() + name.mid(1));
  SetStatus(QStringLiteral("%1: %2").arg(name.left(1).toUpper() + name.mid(1), FramesText(int(frames.size()))),
            QString());
  return true;
}

// Builds a full permutation in which order[p] names the frame that ends up at position p.
// Positions outside the edited set keep themselves. The selection is passed on only when the user
// chose two or more frames.
void TForm1::ReverseFrames() {
  if (converting_ || adding_) return;
  const std::vector<int> frames = EditedFrames();
  if (frames.size() < 2) return;
  std::vector<int> order(size_t(ThumbView1->CountImages()));
  std::iota(order.begin(), order.end(), 0);
  const std::vector<TFramePick> picks = ReversePicks(int(frames.size()));
  // Example: with 5 frames, frames {1,3,4}, and picks whose From runs 2,1,0, order becomes
  // {0,4,2,3,1}.
  for (size_t k = 0; k < frames.size(); ++k) order[size_t(frames[k])] = frames[size_t(picks[k].From)];
  History->Reorder(order, SelectedFrames().size() >= 2 ? frames : std::vector<int>{}, "Reverse");
}

// The blank is inserted first, so a source at or after the insert point moves up by one. Example:
// from 2, at 1 reads the source at 3. Pixels, three captions (font, background, text), source
// file, background, edits and IO parameters are copied.
void TForm1::InsertFrameCopy(int from, int at) {
  TThumbView& v = *ThumbView1;
  v.InsertBlank(at);
  if (from >= at) ++from;
  TIEBitmap bmp;
  if (v.CopyImage(from, bmp)) v.StoreBitmap(at, &bmp);
  for (auto caption : {&TThumbView::UpperCaptionOf, &TThumbView::BottomCaptionOf, &TThumbView::InfoCaptionOf}) {
    TIEMText* src = (v.*caption)(from);
    TIEMText* dst = (v.*caption)(at);
    if (!src || !dst) continue;
    dst->Font = src->Font;
    dst->Background = src->Background;
    dst->AssignText(src->Text());
  }
  v.SetSourceFileOf(at, v.SourceFileOf(from));
  v.SetBackgroundOf(at, v.BackgroundOf(from));
  v.SetEditsOf(at, v.EditsOf(from));
  if (TIOParamsVals* dst = MultiImageIO1->ParamsOf(at))
    if (TIOParamsVals* src = MultiImageIO1->ParamsOf(from)) dst->CopyParamsFrom(*src);
}

// Picks past frames.size() are the frames to append. If there are none (too few frames), nothing
// is done.
void TForm1::PingPongFrames() {
  if (converting_ || adding_) return;
  const std::vector<int> frames = EditedFrames();
  const std::vector<TFramePick> picks = PingPongPicks(int(frames.size()));
  if (picks.size() <= frames.size()) return;
  ThumbView1->SetAnimating(false);
  WaitCursor wait;
  // The serials must be read before any insertion, so that Added can tell the new frames from the
  // old ones.
  const std::vector<uint64_t> before = FrameSerials(*ThumbView1);
  // The frames played backwards follow the last of them.
  int at = frames.back() + 1;
  ThumbView1->HoldPainting();
  // at++ keeps the copies in pick order, one after another, behind the last edited frame. Painting
  // is held so the view is not redrawn after each insert.
  for (size_t k = frames.size(); k < picks.size(); ++k) InsertFrameCopy(frames[size_t(picks[k].From)], at++);
  ThumbView1->ReleasePainting();
  // The macro makes the insertions one Undo step. HistoryChanged({}) then refreshes the commands
  // and the counter without changing the selection.
  History->Stack().beginMacro("Ping-pong");
  History->Added(before);
  History->Stack().endMacro();
  HistoryChanged({});
}

void TForm1::SpeedFrames(double factor) {
  // The negated comparison also rejects NaN, which "factor <= 0" would let through.
  if (converting_ || adding_ || !(factor > 0)) return;
  const std::vector<int> frames = EditedFrames();
  if (frames.empty()) return;
  const std::vector<int> delays = DelaysOf(frames);
  std::vector<std::string> texts;
  for (const TFramePick& p : SpeedPicks(delays, DelayBoxValue(), factor)) texts.push_back(std::to_string(p.DelayMs));
  History->SetDelays(frames, texts, "Speed");
}

// Every frame named by a pick is kept. A pick with a negative DelayMs keeps its frame without a
// new delay. Frames no pick names are dropped.
void TForm1::DropFrames(const std::vector<int>& frames, const std::vector<TFramePick>& picks, const QString& name) {
  std::vector<int> kept, dropped;
  std::vector<std::string> texts;
  std::vector<bool> keeps(frames.size(), false);
  for (const TFramePick& p : picks) {
    keeps[size_t(p.From)] = true;
    if (p.DelayMs >= 0) {
      kept.push_back(frames[size_t(p.From)]);
      texts.push_back(std::to_string(p.DelayMs));
    }
  }
  for (size_t k = 0; k < frames.size(); ++k)
    if (!keeps[k]) dropped.push_back(frames[k]);
  if (dropped.empty()) {
    SetStatus(QStringLiteral("%1: no frame to drop").arg(name), QString());
    return;
  }
  ThumbView1->SetAnimating(false);
  // Delays are set before the removal because the kept indices refer to the strip as it is now,
  // and removing frames would shift them. The macro makes both one Undo step.
  History->Stack().beginMacro(name);
  History->SetDelays(kept, texts, name);
  History->Remove(dropped);
  History->Stack().endMacro();
  SetStatus(QStringLiteral("%1: %2 dropped").arg(name, FramesText(int(dropped.size()))), QString());
}

// The callback asks whether frame i looks like the kept frame k. The kept bitmap is cached and,
// when i differs, the current bitmap is swapped in as the new kept one rather than read again.
void TForm1::DedupeFrames(int tolerance) {
  if (converting_ || adding_) return;
  const std::vector<int> frames = EditedFrames();
  if (frames.size() < 2) return;
  WaitCursor wait;
  const std::vector<int> delays = DelaysOf(frames);
  // The frame kept last is read once; each other frame once.
  auto kept = std::make_unique<TIEBitmap>(), current = std::make_unique<TIEBitmap>();
  int keptAt = -1;
  bool keptOk = false;
  const std::vector<TFramePick> picks = DedupePicks(delays, DelayBoxValue(), [&](int k, int i) {
    // A frame that cannot be copied is never counted alike, so it is kept and becomes the new
    // comparison base.
    if (keptAt != k) keptOk = ThumbView1->CopyImage(frames[size_t(k)], *kept), keptAt = k;
    const bool ok = ThumbView1->CopyImage(frames[size_t(i)], *current);
    if (keptOk && ok && FramesAlike(*kept, *current, tolerance)) return true;
    std::swap(kept, current);
    keptAt = i, keptOk = ok;
    return false;
  });
  DropFrames(frames, picks, "Drop duplicates");
}

void TForm1::KeepEveryNth(int n) {
  // N below 2 is rejected because N of 1 would keep every frame.
  if (converting_ || adding_ || n < 2) return;
  const std::vector<int> frames = EditedFrames();
  const std::vector<int> delays = DelaysOf(frames);
  DropFrames(frames, EveryPicks(delays, DelayBoxValue(), n), "Keep every Nth");
}

// The selected frame is used when it is among the edited frames; otherwise the first edited frame
// is. Example: 5 frames with only frame 3 selected edits all five, and frame 3 is shown.
bool TForm1::CurrentFrame(TIEBitmap& out) {
  const std::vector<int> frames = EditedFrames();
  if (frames.empty()) return false;
  const int current = ThumbView1->SelectedIndex();
  const int at = std::find(frames.begin(), frames.end(), current) != frames.end() ? current : frames.front();
  return ThumbView1->CopyImage(at, out);
}

void TForm1::CropClick() {
  TIEBitmap frame;
  if (!CurrentFrame(frame)) return;
  // The dialog is given the current frame's picture and the number of frames the crop will reach.
  TCropDialog dialog(FrameImage(frame), int(EditedFrames().size()), this);
  if (dialog.exec() != QDialog::Accepted) return;
  const QRect r = dialog.Rectangle();
  EditPictures(TFrameOp::Crop(r.x(), r.y(), r.width(), r.height()));
}

void TForm1::ResizeClick() {
  TIEBitmap frame;
  if (!CurrentFrame(frame)) return;
  // The dialog starts from the current frame's size, but its operation is applied to every edited
  // frame.
  TResizeDialog dialog(frame.Width(), frame.Height(), this);
  if (dialog.exec() != QDialog::Accepted) return;
  EditPictures(dialog.Operation());
}

void TForm1::SpeedClick() {
  if (EditedFrames().empty()) return;
  bool ok = false;
  // Default 2.0, range 0.01 to 100, two decimals. SpeedFrames also guards the factor itself.
  const double factor =
      QInputDialog::getDouble(this, "Speed",
                              "Play the frames this many times as fast (0.5: half as fast).\n\n"
                              "Delays are kept in hundredths of a second and none gets shorter than one hundredth.\n"
                              "Most browsers show a delay under two hundredths (20 ms) for 100 ms, so faster\n"
                              "than that plays slower there.",
                              2.0, 0.01, 100, 2, &ok);
  if (ok) SpeedFrames(factor);
}

void TForm1::DedupeClick() {
  if (EditedFrames().size() < 2) return;
  bool ok = false;
  // Tolerance is a colour-level difference from 0 to 255, starting at 0.
  const int tolerance =
      QInputDialog::getInt(this, "Drop duplicates",
                           "Frames that look like the frame kept before them are dropped, and their delay is added\n"
                           "to it. Largest difference of a colour level still counted alike (0: equal):",
                           0, 0, 255, 1, &ok);
  if (ok) DedupeFrames(tolerance);
}

void TForm1::EveryClick() {
  if (EditedFrames().size() < 2) return;
  bool ok = false;
  // The range starts at 2, matching KeepEveryNth's own guard.
  const int n = QInputDialog::getInt(this, "Keep every Nth frame",
                                     "Keep the first frame and every Nth after it; each kept frame shows\n"
                                     "as long as the frames dropped after it did. N:",
                                     2, 2, 1000, 1, &ok);
  if (ok) KeepEveryNth(n);
}

void TForm1::CaptionClick() {
  TIEBitmap frame;
  if (!CurrentFrame(frame)) return;
  TCaptionDialog dialog(Caption, FrameImage(frame), ThumbView1->CountImages(), this);
  if (dialog.exec() != QDialog::Accepted) return;
  // Only the setting is stored here: the frames stay as they are until Create draws the caption.
  Caption = dialog.Caption();
  SetStatus(Caption.Text.empty()
                ? QStringLiteral("No caption")
                : QStringLiteral("Caption \"%1\" drawn at Create").arg(QString::fromStdString(Caption.Text)),
            QString());
}

// A text operation is appended to the collected frames' edits, not to the strip. Covers receives
// 1-based frame numbers, so index 0 is asked about as frame 1.
void TForm1::AddCaption(std::vector<TFrameEntry>& frames) const {
  if (Caption.Text.empty()) return;
  const TFrameOp op = TFrameOp::Text(Caption);
  for (size_t i = 0; i < frames.size(); ++i)
    if (Caption.Covers(int(i) + 1)) frames[i].Edits.push_back(op);
}

}  // namespace tavrelo
