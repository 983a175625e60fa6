// SPDX-License-Identifier: GPL-3.0-or-later
// The strip's operations as the view offers them: insertion, removal, moves,
// entries taken out and put back, their fields and captions, the selected entry's
// pixels lent out; each goes to the model and keeps the view in step (selection
// rules, layout, watchers).
#include "mview/thumb_grid.h"

#include <algorithm>

#include "io/image_io.h"
#include "mview/background_reads.h"
#include "mview/multi_image_io.h"

namespace tavrelo {

// The drawn-thumbnail store starts with a cache size of 64; RemoveAll makes a fresh store with
// whatever cache size the old one had.
TThumbGrid::TThumbGrid() : drawnStore_(std::make_unique<TIEVirtualDIBList>(64)) {}

TThumbGrid::~TThumbGrid() { DestroyModel(); }

void TThumbGrid::DestroyModel() {
  // Guarded by destroying_, so a second call (a derived host's destructor, then this one) returns
  // at once.
  if (destroying_) return;
  SetAnimating(false);
  HostKillTimer();
  timerMs_ = -1;
  starter_.reset();
  destroying_ = true;
  // The loan goes back before any entry is removed, so lent pixels are written back while their
  // entry still exists; watchers get the going-away notice only once the list is empty.
  ReturnLoan();
  while (CountImages() > 0) RemoveEntry(0);
  NotifyDestroying();
  ownMultiIO_.reset();
  io_.reset();
}

// ------------------------------------------------------------ list

void TThumbGrid::InsertBlank(int i) {
  SetAnimating(false);
  // A negative index becomes 0; Insert returns the index actually used, and that is what the
  // notice and ChangeIndex report.
  i = strip_.Insert(i < 0 ? 0 : i, strip_.NewEntry(background_, Font, this));
  changeKind_ = iecInserted;
  changeIndex_ = i;
  NotifyWatchers();
  RequestLayout();
}

// False when i is out of range, since Detach then returns nullptr.
bool TThumbGrid::RemoveEntry(int i) { return Detach(i, false) != nullptr; }

std::unique_ptr<TStripEntry> TThumbGrid::TakeEntry(int i) { return Detach(i, true); }

std::unique_ptr<TStripEntry> TThumbGrid::Detach(int i, bool keepPixels) {
  SetAnimating(false);
  if (i < 0 || i >= CountImages()) return nullptr;
  const int s = SelectedIndex();
  UnmarkSelected();
  // A drawn thumbnail is made again if the entry comes back.
  DropDrawn(i);
  // keepPixels decides whether the entry's pixels stay in the store (TakeEntry) or go with the
  // entry (RemoveEntry).
  std::unique_ptr<TStripEntry> e = strip_.Detach(i, keepPixels);
  const int n = CountImages();
  // The selection follows its entry. With s=2, removing entry 0 selects 1. Removing the selected
  // entry 2 of 5 (n=4 afterwards) keeps index 2, now the next entry. Removing the selected last
  // entry 4 (n=4) selects 3.
  if (i != s || i < n) {
    if (s != -1) MarkSelected(i < s ? s - 1 : s);
  } else {
    MarkSelected(n - 1);
  }
  changeKind_ = iecDeleted;
  changeIndex_ = i;
  NotifyWatchers();
  return e;
}

void TThumbGrid::PutEntry(int i, std::unique_ptr<TStripEntry> e) {
  if (!e) return;
  SetAnimating(false);
  // The taken entry is handed back to the model before it is inserted at i.
  strip_.PutBack();
  i = strip_.Insert(i, std::move(e));
  changeKind_ = iecInserted;
  changeIndex_ = i;
  NotifyWatchers();
  RequestLayout();
}

void TThumbGrid::FreeTaken(std::unique_ptr<TStripEntry> e) { strip_.FreeTaken(std::move(e)); }

void TThumbGrid::DeleteAt(int i) {
  // Relays out only when an entry was actually removed.
  if (RemoveEntry(i)) Relayout();
}

void TThumbGrid::RemoveAll() {
  // The selection is dropped and background reads stop before the entries go; the drawn map and
  // store are then emptied too.
  DropSelection();
  StopBackgroundReads();
  while (CountImages() > 0) RemoveEntry(0);
  strip_.Clear();
  drawn_.clear();
  drawnStore_ = std::make_unique<TIEVirtualDIBList>(drawnStore_->CacheSize());
  Relayout();
}

void TThumbGrid::Relocate(int a, int b) {
  const int n = CountImages();
  if (a < 0 || a >= n || b < 0 || a == b) return;
  SetAnimating(false);
  const int s = SelectedIndex();
  UnmarkSelected();
  const int target = strip_.Move(a, b);
  // Only a moved selected entry changes its selected index; otherwise the old index is marked
  // again.
  MarkSelected(a == s ? target : s);
  Relayout();
}

TIEMText* TThumbGrid::UpperCaptionOf(int i) { return strip_.At(i) ? strip_.At(i)->upper.get() : nullptr; }
TIEMText* TThumbGrid::BottomCaptionOf(int i) { return strip_.At(i) ? strip_.At(i)->bottom.get() : nullptr; }
TIEMText* TThumbGrid::InfoCaptionOf(int i) { return strip_.At(i) ? strip_.At(i)->info.get() : nullptr; }
int TThumbGrid::DelayOf(int i) const { return EntryOf(i) ? EntryOf(i)->delay : 0; }
void TThumbGrid::SetDelayOf(int i, int ms) {
  if (TStripEntry* e = strip_.At(i)) e->delay = ms;
}
void TThumbGrid::SetSourceFileOf(int i, const std::string& name) {
  TStripEntry* e = strip_.At(i);
  if (!e) return;
  e->sourceFile = name;
  // Naming a source file clears the entry's id.
  e->id = -1;
}
std::string TThumbGrid::SourceFileOf(int i) const { return EntryOf(i) ? EntryOf(i)->sourceFile : std::string(); }
void TThumbGrid::SetIDOf(int i, int id) {
  if (TStripEntry* e = strip_.At(i)) e->id = id;
}
// An out-of-range index gives the view's own background.
TColor TThumbGrid::BackgroundOf(int i) const { return EntryOf(i) ? EntryOf(i)->background : background_; }
void TThumbGrid::SetBackgroundOf(int i, TColor c) {
  TStripEntry* e = strip_.At(i);
  if (!e) return;
  e->background = c;
  Relayout();
}
int TThumbGrid::PixelsOf(int i) const { return EntryOf(i) ? EntryOf(i)->pixels : -1; }
int TThumbGrid::ImageOriginalWidth(int i) const {
  return EntryOf(i) ? strip_.Store().OriginalWidth(EntryOf(i)->pixels) : 0;
}
int TThumbGrid::ImageOriginalHeight(int i) const {
  return EntryOf(i) ? strip_.Store().OriginalHeight(EntryOf(i)->pixels) : 0;
}

bool TThumbGrid::CopyImage(int i, TIEBitmap& out) { return strip_.CopyImage(i, out); }

TIEBitmap* TThumbGrid::LendSelected() { return strip_.Lend(SelectedIndex()); }

void TThumbGrid::ReturnLoan() { strip_.ReturnLoan(); }

TMultiImageIO& TThumbGrid::OwnMultiIO() {
  if (!ownMultiIO_) ownMultiIO_ = std::make_unique<TMultiImageIO>(this);
  return *ownMultiIO_;
}

// Upper and bottom captions widen their gaps so the text fits (never narrow them).
void TThumbGrid::CaptionAssigned(int kind, const TIEFont& font, const std::string& text) {
  const int h = TextHeight(font, text);
  if (kind == 0) {
    if (h + 2 > UpperGap()) SetUpperGap(h + 2);
  } else if (kind == 1) {
    // Under the ACD style the bottom gap gets two more pixels than the text height plus 2.
    if (h + 2 > BottomGap()) SetBottomGap(Style() == iemsACD ? h + 4 : h + 2);
  }
}

// ------------------------------------------------------------ painting hold

void TThumbGrid::HoldPainting() { ++holdCount_; }
void TThumbGrid::ReleasePainting() {
  // Only the release that brings the count to zero lays out; releases at zero are ignored.
  if (holdCount_ > 0 && --holdCount_ == 0) Relayout();
}
void TThumbGrid::ReleasePaintingNoLayout() {
  if (holdCount_ > 0) --holdCount_;
}

// ------------------------------------------------------------ watchers

void TThumbGrid::NotifyWatchers() {
  TIEViewContract::NotifyWatchers();
  // Reset after the watchers run, so ChangeKind reads iecNone outside an insertion or removal
  // notice.
  changeKind_ = iecNone;
}

}  // namespace tavrelo
