// SPDX-License-Identifier: GPL-3.0-or-later
#include "mview/frame_strip.h"

#include <algorithm>

namespace tavrelo {

// The pixel store is made with the same cache size that is kept in cacheSize_.
TFrameStrip::TFrameStrip(int cacheSize)
    : store_(std::make_unique<TIEVirtualDIBList>(cacheSize)), cacheSize_(cacheSize) {}

// This is a linear search. Serials come from nextSerial_, which NewEntry raises on every call, so
// no two entries made by NewEntry share one.
int TFrameStrip::IndexOfSerial(uint64_t serial) const {
  for (int k = 0; k < Count(); ++k)
    if (entries_[size_t(k)]->serial == serial) return k;
  return -1;
}

std::unique_ptr<TStripEntry> TFrameStrip::NewEntry(TColor background, const TIEFont& font, TIECaptionHost* captions) {
  auto e = std::make_unique<TStripEntry>();
  e->background = background;
  // nextSerial_ starts at 1, so an entry made here never has serial 0, the default of TStripEntry.
  e->serial = nextSerial_++;
  // The numbers 0, 1 and 2 tell the caption host which caption this is: upper, bottom or info.
  e->upper = std::make_unique<TIEMText>(captions, 0, font, background);
  e->bottom = std::make_unique<TIEMText>(captions, 1, font, background);
  e->info = std::make_unique<TIEMText>(captions, 2, font, background);
  return e;
}

int TFrameStrip::Insert(int i, std::unique_ptr<TStripEntry> e) {
  ReturnLoan();  // the loan's index would point at another entry
  // Example with Count() 4: i = -3 goes to 0, and i = 10 goes to 4, which appends.
  i = std::clamp(i, 0, Count());
  entries_.insert(entries_.begin() + i, std::move(e));
  return i;
}

void TFrameStrip::FreePixels(TStripEntry& e) {
  if (e.pixels >= 0) store_->Remove(e.pixels);
  e.pixels = -1;
}

// A kept entry raises taken_, so Clear will not rebuild the store while that entry still holds a
// handle in it. PutBack or FreeTaken must balance this later.
std::unique_ptr<TStripEntry> TFrameStrip::Detach(int i, bool keepPixels) {
  if (!InRange(i)) return nullptr;
  // The loan is returned only when it belongs to the entry going out.
  if (loanIndex_ == i) ReturnLoan();
  std::unique_ptr<TStripEntry> e = std::move(entries_[size_t(i)]);
  entries_.erase(entries_.begin() + i);
  if (keepPixels) ++taken_;
  else FreePixels(*e);
  return e;
}

void TFrameStrip::FreeTaken(std::unique_ptr<TStripEntry> e) {
  if (!e) return;
  --taken_;
  FreePixels(*e);
}

// a must be in range, because it is not checked. b counts positions after a has been taken out.
// Example with 5 entries: Move(1, 7) appends and returns 4, while Move(1, 3) puts the entry at
// index 3 of the shorter list.
int TFrameStrip::Move(int a, int b) {
  ReturnLoan();
  const int n = Count();
  auto e = std::move(entries_[size_t(a)]);
  entries_.erase(entries_.begin() + a);
  if (b < n) {
    entries_.insert(entries_.begin() + b, std::move(e));
    return b;
  }
  entries_.push_back(std::move(e));
  return n - 1;
}

// The loan is dropped without writing it back. Each entry is detached from the end and its pixels
// freed. The store is rebuilt with its old cache size only when nothing outside the strip still
// holds a handle in it.
void TFrameStrip::Clear() {
  loan_.reset();
  loanIndex_ = -1;
  while (!entries_.empty()) Detach(Count() - 1, false);
  if (taken_ == 0) store_ = std::make_unique<TIEVirtualDIBList>(store_->CacheSize());
  current_ = -1;
  selected_.clear();
}

// The new pixels are added before the old ones are freed, so a failed Add leaves the entry as it
// was. A loan of the entry is forgotten, because ReturnLoan would otherwise write the old picture
// over the new one.
bool TFrameStrip::SetPixels(int i, TIEBitmap& bitmap, int originalW, int originalH) {
  TStripEntry* e = At(i);
  if (!e) return false;
  const int h = store_->Add(bitmap);
  if (h < 0) return false;
  ForgetLoan(i);
  FreePixels(*e);
  e->pixels = h;
  store_->SetOriginalSize(h, originalW, originalH);
  return true;
}

// The loan wins while it is out, because it holds edits the store has not seen yet.
TIEBitmap* TFrameStrip::PixelsShown(int i) {
  if (loan_ && loanIndex_ == i) return loan_.get();
  const TStripEntry* e = At(i);
  return e ? store_->Get(e->pixels) : nullptr;
}

bool TFrameStrip::CopyImage(int i, TIEBitmap& out) {
  TIEBitmap* b = PixelsShown(i);
  if (!b) return false;
  out.CopyFrom(*b);
  return true;
}

// Asking again for the same entry returns the same copy. Asking for another entry first writes the
// present loan back. The store's bitmap is copied, so the store is untouched until ReturnLoan.
TIEBitmap* TFrameStrip::Lend(int i) {
  if (!InRange(i)) return nullptr;
  if (loan_ && loanIndex_ == i) return loan_.get();
  ReturnLoan();
  TIEBitmap* b = store_->Get(At(i)->pixels);
  if (!b) return nullptr;
  loan_ = std::make_unique<TIEBitmap>();
  loan_->CopyFrom(*b);
  loanIndex_ = i;
  return loan_.get();
}

// loan_ is moved out first, so the loan is gone even on an early return. When the entry no longer
// exists or the loan is empty, the edits are lost.
void TFrameStrip::ReturnLoan() {
  if (!loan_) return;
  auto loan = std::move(loan_);
  const int i = loanIndex_;
  loanIndex_ = -1;
  TStripEntry* e = At(i);
  if (!e || !loan->HasPixels()) return;
  // The original size is read from the old handle before FreePixels discards it.
  const int ow = store_->OriginalWidth(e->pixels), oh = store_->OriginalHeight(e->pixels);
  const int h = store_->Add(*loan);
  if (h < 0) return;  // keep the old pixels rather than lose the entry's image
  FreePixels(*e);
  e->pixels = h;
  store_->SetOriginalSize(h, ow, oh);
}

void TFrameStrip::ForgetLoan(int i) {
  if (loanIndex_ != i) return;
  loan_.reset();
  loanIndex_ = -1;
}

// These pixels belong to no entry, so taken_ counts them and Clear keeps the store. FreeHeldPixels
// or ExchangePixels must account for the handle. The original size is the bitmap's own size.
int TFrameStrip::HoldPixels(TIEBitmap& bitmap) {
  if (!bitmap.HasPixels()) return -1;
  const int handle = store_->Add(bitmap);
  if (handle < 0) return -1;
  store_->SetOriginalSize(handle, bitmap.Width(), bitmap.Height());
  ++taken_;
  return handle;
}

// The held handle goes into the entry and the entry's old handle comes back to the caller, so
// taken_ still counts one outside handle. Out of range, the caller's handle is returned unchanged.
int TFrameStrip::ExchangePixels(int i, int handle) {
  TStripEntry* e = At(i);
  if (!e) return handle;
  ForgetLoan(i);
  std::swap(e->pixels, handle);
  return handle;
}

void TFrameStrip::FreeHeldPixels(int handle) {
  if (handle < 0) return;
  store_->Remove(handle);
  --taken_;
}

}  // namespace tavrelo
