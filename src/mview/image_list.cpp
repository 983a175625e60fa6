// SPDX-License-Identifier: GPL-3.0-or-later
// The strip model's entries: insertion, removal, moves, entries taken out and put
// back, their fields and captions, the selected entry's pixels lent out, watchers.
#include "mview/image_list.h"

#include <algorithm>

#include "io/image_io.h"
#include "mview/background_reads.h"
#include "mview/multi_image_io.h"

namespace tavrelo {

// The pixel store caches 10 pictures, and the drawn-thumbnail store caches 64.
TIEImageList::TIEImageList()
    : store_(std::make_unique<TIEVirtualDIBList>(10)),
      drawnStore_(std::make_unique<TIEVirtualDIBList>(64)) {}

TIEImageList::~TIEImageList() { DestroyModel(); }

// destroying_ makes a second call, such as the destructor after an explicit call, do nothing.
// Animation and the timer stop first. The loan is returned before the entries go. Watchers hear of
// the destruction before the owned I/O objects are released.
void TIEImageList::DestroyModel() {
  if (destroying_) return;
  SetAnimating(false);
  HostKillTimer();
  timerMs_ = -1;
  starter_.reset();
  destroying_ = true;
  ReturnLoan();
  while (!entries_.empty()) RemoveEntry(0);
  NotifyDestroying();
  ownMultiIO_.reset();
  io_.reset();
}

// ------------------------------------------------------------ list

void TIEImageList::InsertBlank(int i) {
  // Example with 3 entries: i = -2 inserts at 0, and i = 7 appends at index 3. changeIndex_
  // reports where the entry actually went.
  SetAnimating(false);
  auto e = std::make_unique<TIEImageEntry>();
  e->background = background_;
  e->serial = nextSerial_++;
  e->upper = std::make_unique<TIEMText>(this, 0, Font, background_);
  e->bottom = std::make_unique<TIEMText>(this, 1, Font, background_);
  e->info = std::make_unique<TIEMText>(this, 2, Font, background_);
  if (i < 0) i = 0;
  if (i < CountImages()) {
    entries_.insert(entries_.begin() + i, std::move(e));
  } else {
    i = CountImages();
    entries_.push_back(std::move(e));
  }
  // Watchers read changeKind_ and changeIndex_ during NotifyWatchers, which resets the kind to
  // iecNone afterwards.
  changeKind_ = iecInserted;
  changeIndex_ = i;
  NotifyWatchers();
  RequestLayout();
}

// Both handles are freed: the full pixels and the drawn thumbnail.
void TIEImageList::FreeEntry(TIEImageEntry& e) {
  if (e.pixels >= 0) store_->Remove(e.pixels);
  if (e.drawn >= 0) drawnStore_->Remove(e.drawn);
  e.pixels = e.drawn = -1;
}

bool TIEImageList::RemoveEntry(int i) { return Detach(i, false) != nullptr; }

std::unique_ptr<TIEImageEntry> TIEImageList::TakeEntry(int i) { return Detach(i, true); }

// When keepPixels is set, only the drawn thumbnail is freed and taken_ is raised. TakeEntry
// callers must balance this with PutEntry or FreeTaken.
std::unique_ptr<TIEImageEntry> TIEImageList::Detach(int i, bool keepPixels) {
  SetAnimating(false);
  if (i < 0 || i >= CountImages()) return nullptr;
  const int s = selected_;
  UnmarkSelected();
  std::unique_ptr<TIEImageEntry> e = std::move(entries_[size_t(i)]);
  if (keepPixels) {
    // The drawn thumbnail is made again when the entry comes back.
    if (e->drawn >= 0) drawnStore_->Remove(e->drawn);
    e->drawn = -1;
    ++taken_;
  } else {
    FreeEntry(*e);
  }
  entries_.erase(entries_.begin() + i);
  const int n = CountImages();
  // The selection follows its entry. With s = 4, removing index 2 selects 3, and removing index 4
  // while 6 entries remain keeps index 4, now the next entry. Removing the selected last entry (i
  // = 5, n = 5) selects 4. With no selection (s = -1), nothing is marked.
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

// --taken_ assumes e came from TakeEntry, which counted it. i is clamped to 0..CountImages().
void TIEImageList::PutEntry(int i, std::unique_ptr<TIEImageEntry> e) {
  if (!e) return;
  SetAnimating(false);
  --taken_;
  i = std::clamp(i, 0, CountImages());
  entries_.insert(entries_.begin() + i, std::move(e));
  changeKind_ = iecInserted;
  changeIndex_ = i;
  NotifyWatchers();
  RequestLayout();
}

void TIEImageList::FreeTaken(std::unique_ptr<TIEImageEntry> e) {
  if (!e) return;
  --taken_;
  FreeEntry(*e);
}

int TIEImageList::HoldPixels(TIEBitmap& bitmap) {
  if (!bitmap.HasPixels()) return -1;
  const int handle = store_->Add(bitmap);
  if (handle < 0) return -1;
  store_->SetOriginalSize(handle, bitmap.Width(), bitmap.Height());
  ++taken_;
  return handle;
}

// A loan is a copy of the outgoing pixels, so it is dropped, not returned. Watchers are told only
// when the changed entry is the selected one.
int TIEImageList::ExchangePixels(int i, int handle) {
  if (!EntryOf(i)) return handle;
  TIEImageEntry& e = *entries_[size_t(i)];
  if (loanIndex_ == i) {
    loan_.reset();
    loanIndex_ = -1;
  }
  // The drawn thumbnail showed the pixels going out.
  if (e.drawn >= 0) drawnStore_->Remove(e.drawn);
  e.drawn = -1;
  std::swap(e.pixels, handle);
  RepaintImage(i);
  if (i == selected_) NotifyWatchers();
  return handle;
}

void TIEImageList::FreeHeldPixels(int handle) {
  if (handle < 0) return;
  store_->Remove(handle);
  --taken_;
}

// The static empty value keeps the returned reference valid for an index out of range.
const TFrameEdits& TIEImageList::EditsOf(int i) const {
  static const TFrameEdits none;
  const TIEImageEntry* e = EntryOf(i);
  return e ? e->edits : none;
}

void TIEImageList::SetEditsOf(int i, const TFrameEdits& edits) {
  if (EntryOf(i)) entries_[size_t(i)]->edits = edits;
}

void TIEImageList::DeleteAt(int i) {
  if (RemoveEntry(i)) Relayout();
}

// The drawn store is always rebuilt. The pixel store is rebuilt with cacheSize_ only when no entry
// taken out still holds pixels in it.
void TIEImageList::RemoveAll() {
  DropSelection();
  StopBackgroundReads();
  while (!entries_.empty()) RemoveEntry(0);
  // Entries taken out keep their pixels in the store.
  if (taken_ == 0) store_ = std::make_unique<TIEVirtualDIBList>(cacheSize_);
  drawnStore_ = std::make_unique<TIEVirtualDIBList>(drawnStore_->CacheSize());
  Relayout();
}

// b at or past the end moves the entry to the end. A selected moved entry stays selected at its
// new index. Otherwise the same index s is marked again.
void TIEImageList::Relocate(int a, int b) {
  const int n = CountImages();
  if (a < 0 || a >= n || b < 0 || a == b) return;
  SetAnimating(false);
  const int s = selected_;
  UnmarkSelected();
  int target;
  auto e = std::move(entries_[size_t(a)]);
  entries_.erase(entries_.begin() + a);
  if (b < n) {
    entries_.insert(entries_.begin() + b, std::move(e));
    target = b;
  } else {
    entries_.push_back(std::move(e));
    target = n - 1;
  }
  MarkSelected(a == s ? target : s);
  Relayout();
}

const TIEImageEntry* TIEImageList::EntryOf(int i) const {
  return (i >= 0 && i < CountImages()) ? entries_[size_t(i)].get() : nullptr;
}

TIEMText* TIEImageList::UpperCaptionOf(int i) {
  return EntryOf(i) ? entries_[size_t(i)]->upper.get() : nullptr;
}
TIEMText* TIEImageList::BottomCaptionOf(int i) {
  return EntryOf(i) ? entries_[size_t(i)]->bottom.get() : nullptr;
}
TIEMText* TIEImageList::InfoCaptionOf(int i) {
  return EntryOf(i) ? entries_[size_t(i)]->info.get() : nullptr;
}
int TIEImageList::DelayOf(int i) const { return EntryOf(i) ? EntryOf(i)->delay : 0; }
void TIEImageList::SetDelayOf(int i, int ms) {
  if (EntryOf(i)) entries_[size_t(i)]->delay = ms;
}
// A new source file clears the id to -1.
void TIEImageList::SetSourceFileOf(int i, const std::string& name) {
  if (!EntryOf(i)) return;
  entries_[size_t(i)]->sourceFile = name;
  entries_[size_t(i)]->id = -1;
}
std::string TIEImageList::SourceFileOf(int i) const {
  return EntryOf(i) ? EntryOf(i)->sourceFile : std::string();
}
void TIEImageList::SetIDOf(int i, int id) {
  if (EntryOf(i)) entries_[size_t(i)]->id = id;
}
// Out of range, the answer is the list's default background.
TColor TIEImageList::BackgroundOf(int i) const {
  return EntryOf(i) ? EntryOf(i)->background : background_;
}
void TIEImageList::SetBackgroundOf(int i, TColor c) {
  if (!EntryOf(i)) return;
  entries_[size_t(i)]->background = c;
  Relayout();
}
int TIEImageList::PixelsOf(int i) const { return EntryOf(i) ? EntryOf(i)->pixels : -1; }
int TIEImageList::ImageOriginalWidth(int i) const {
  return EntryOf(i) ? store_->OriginalWidth(EntryOf(i)->pixels) : 0;
}
int TIEImageList::ImageOriginalHeight(int i) const {
  return EntryOf(i) ? store_->OriginalHeight(EntryOf(i)->pixels) : 0;
}

// The loan is read first, because it holds edits not yet returned to the store.
bool TIEImageList::CopyImage(int i, TIEBitmap& out) {
  if (loan_ && loanIndex_ == i) {
    out.CopyFrom(*loan_);
    return true;
  }
  TIEBitmap* b = store_->Get(PixelsOf(i));
  if (!b) return false;
  out.CopyFrom(*b);
  return true;
}

// This works like Lend, but always for the selected entry. It returns nullptr when nothing is
// selected or the entry has no pixels.
TIEBitmap* TIEImageList::LendSelected() {
  if (selected_ < 0) return nullptr;
  if (loan_ && loanIndex_ == selected_) return loan_.get();
  ReturnLoan();
  TIEBitmap* b = store_->Get(PixelsOf(selected_));
  if (!b) return nullptr;
  loan_ = std::make_unique<TIEBitmap>();
  loan_->CopyFrom(*b);
  loanIndex_ = selected_;
  return loan_.get();
}

// FreeEntry also frees the drawn thumbnail, so that thumbnail is made again from the edited
// pixels.
void TIEImageList::ReturnLoan() {
  if (!loan_) return;
  auto loan = std::move(loan_);
  const int i = loanIndex_;
  loanIndex_ = -1;
  if (!EntryOf(i) || !loan->HasPixels()) return;
  TIEImageEntry& e = *entries_[size_t(i)];
  const int ow = store_->OriginalWidth(e.pixels), oh = store_->OriginalHeight(e.pixels);
  const int h = store_->Add(*loan);
  if (h < 0) return;  // keep the old pixels rather than lose the entry's image
  FreeEntry(e);
  e.pixels = h;
  store_->SetOriginalSize(h, ow, oh);
}

// The object is made on first use and released in DestroyModel.
TMultiImageIO& TIEImageList::OwnMultiIO() {
  if (!ownMultiIO_) ownMultiIO_ = std::make_unique<TMultiImageIO>(this);
  return *ownMultiIO_;
}

// ------------------------------------------------------------ painting hold

void TIEImageList::HoldPainting() { ++holdCount_; }
// Holds nest: only the release that brings the count to zero relays out, and a release at zero is
// ignored.
void TIEImageList::ReleasePainting() {
  if (holdCount_ > 0 && --holdCount_ == 0) Relayout();
}
// The count is lowered without a relayout, which is left to the caller.
void TIEImageList::ReleasePaintingNoLayout() {
  if (holdCount_ > 0) --holdCount_;
}

// ------------------------------------------------------------ watchers

void TIEImageList::NotifyWatchers() {
  TIEViewContract::NotifyWatchers();
  changeKind_ = iecNone;
}

}  // namespace tavrelo
