// SPDX-License-Identifier: GPL-3.0-or-later
// The strip's commands: Remove, Clear, the delays, Play and Stop, Break and Quit,
// and what selecting a frame shows in the panels.
#include "app/main_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QPlainTextEdit>
#include <QSlider>
#include <QToolButton>
#include <numeric>
#include <string>

#include "app/application.h"
#include "app/frame_history.h"
#include "io/image_holder.h"
#include "io/image_io.h"
#include "io/image_source.h"
#include "mview/creation_run.h"
#include "mview/frame_list.h"
#include "mview/multi_image_io.h"
#include "views/thumb_view.h"

namespace tavrelo {

void TForm1::bRemoveClick() {
  const std::vector<int> sel = SelectedFrames();
  if (sel.empty()) return;
  History->Remove(sel);
  const int n = ThumbView1->CountImages();
  // After several frames went, the one now in the place of the first is selected.
  if (sel.size() > 1 && n > 0) SelectFrames({std::min(sel.front(), n - 1)}, std::min(sel.front(), n - 1));
  if (n == 0) EnableButton_False();
  SetCounter(ThumbView1->CountImages());
}

void TForm1::bClearClick() {
  if (adding_) {
    stopAdding_ = clearAfterAdd_ = true;
    return;
  }
  ThumbView1->SetAnimating(false);
  ThumbView1->SetDisplayMode(mdGrid);
  // Every frame goes and the memo is emptied, as one step that Undo brings back.
  History->Clear(Memo1);
  EnableButton_False();
  Creation->Reset();
  SetCounter(ThumbView1->CountImages());
  SetCommands({TCommand::Remove}, false);
}

void TForm1::bSetDelayOneClick() {
  const std::vector<int> sel = SelectedFrames();
  if (sel.empty()) return;
  History->SetDelays(sel, std::to_string(DelayBoxValue()));
}

void TForm1::bSetDelayAllClick() {
  const int n = ThumbView1->CountImages();
  if (n == 0) return;
  std::vector<int> all(static_cast<size_t>(n));
  std::iota(all.begin(), all.end(), 0);
  History->SetDelays(all, std::to_string(DelayBoxValue()));
  ThumbView1->setFocus();
}

void TForm1::ThumbView1ImageSelect() {
  const int sel = ThumbView1->SelectedIndex();
  if (sel == -1) {
    // A Ctrl-click that takes the current frame out may leave others selected.
    SetSelectedOnly(!SelectedFrames().empty() && !converting_);
    return;
  }
  SetSelectedOnly(true);
  // Playback (Play) keeps Remove off while it runs; a run keeps the list fixed.
  if (converting_) {
    SetCommands({TCommand::Remove}, false);
  }
  const std::string path = SourceTagPath(ThumbView1->BottomCaptionOf(sel)->Text());
  TImageIO& io = Creation->ImageHolder1().IO();
  try {
    io.LoadFromFile(path);
  } catch (const std::exception& e) {
    ReportError(QString::fromUtf8(e.what()));
    return;
  }
  const TIOParamsVals& r = io.ParamRecord();
  if (AutoBits->isChecked()) {
    TrackBar1->setValue(std::clamp(r.BitsPerSample, TrackBar1->minimum(), TrackBar1->maximum()));
    TrackBar2->setValue(std::clamp(r.SamplesPerPixel, TrackBar2->minimum(), TrackBar2->maximum()));
  }
  // Files that store output choices (a GIF's comment lines and disposal action) show them.
  if (IEIdentityOf(r.FileFormat).CarriesOutputChoices()) {
    QStringList lines;
    for (const std::string& l : r.GIF_CommentLines) lines << QString::fromStdString(l);
    Memo1->setPlainText(lines.join('\n'));
    if (r.GIF_Action <= 3) GifActBox->setCurrentIndex(r.GIF_Action);
  }
}

void TForm1::pmBreak1Click() {
  Tag = 1;
  if (adding_) stopAdding_ = true;
}

void TForm1::pmQuit1Click() {
  // Quit is Break too, unless the user decides to stay.
  const int before = Tag;
  Tag = 1;
  if (!close()) Tag = before;
}

// ---------------------------------------------------------------------------
// playback

void TForm1::PlayGifButnClick() {
  ThumbView1->ShowFrame(0);
  const int n = ThumbView1->CountImages();
  if (n < 2) return;
  const int box = DelayBoxValue();
  for (int i = 0; i < n; ++i) {
    TIEMText* info = ThumbView1->InfoCaptionOf(i);
    bool ok = false;
    const int ms = QString::fromStdString(info->Text()).trimmed().toInt(&ok);
    if (!info->Text().empty()) {
      ThumbView1->SetDelayOf(i, ok ? ms : 0);
    } else {
      ThumbView1->SetDelayOf(i, box);
      info->AssignText(std::to_string(box));
      ThumbView1->RepaintImage(i);
    }
    if (TIOParamsVals* rec = MultiImageIO1->ParamsOf(i)) rec->GIF_FrameDelay = ThumbView1->DelayOf(i) / 10;
  }
  ThumbView1->LoopAnimation = CBLoop->isChecked();
  if (ThumbView1->Animating()) {
    ThumbView1->SetAnimating(false);
    ThumbView1->SetDisplayMode(mdGrid);
  } else {
    ThumbView1->SetAnimating(true);
    if (bRemove->isEnabled() && bSetDelayOne->isEnabled()) bRemove->setEnabled(false);
  }
}

void TForm1::StopGifButnClick() {
  ThumbView1->SetAnimating(false);
  ThumbView1->SetDisplayMode(mdGrid);
}

}  // namespace tavrelo
