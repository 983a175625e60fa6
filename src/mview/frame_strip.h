// SPDX-License-Identifier: GPL-3.0-or-later
// TFrameStrip: the strip's model. The ordered frames (pixels in a
// TIEVirtualDIBList, captions, delay, source file, background), the pixels of one
// frame lent out for editing, and the selection. It knows nothing of cells,
// scrolling, drawing or input: TThumbGrid (the non-visual part of the view) holds
// one and keeps its layout and drawn thumbnails beside it, keyed by entry serial.
//
// Changes made through the view keep the view in step (layout, selection rules,
// watchers); code that edits the model directly asks the view for a layout after.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "mview/mtext.h"
#include "mview/virtual_dib_list.h"

namespace tavrelo {

// One frame of the strip.
struct TStripEntry {
  int pixels = -1;  // handle in the pixel store, -1 none
  TColor background = clBtnFace;
  std::string sourceFile;  // empty: none
  int id = -1;
  int delay = 0;  // ms
  std::unique_ptr<TIEMText> upper, bottom, info;
  uint64_t serial = 0;  // identifies the entry across moves (background reads, drawn thumbnails, undo)
};

class TFrameStrip {
 public:
  explicit TFrameStrip(int cacheSize = 10);
  TFrameStrip(const TFrameStrip&) = delete;
  TFrameStrip& operator=(const TFrameStrip&) = delete;

  int Count() const { return int(entries_.size()); }
  // nullptr out of range.
  TStripEntry* At(int i) { return InRange(i) ? entries_[size_t(i)].get() : nullptr; }
  const TStripEntry* At(int i) const { return InRange(i) ? entries_[size_t(i)].get() : nullptr; }
  // Index of the entry with this serial, -1 when none.
  int IndexOfSerial(uint64_t serial) const;

  // A new entry with its own serial and captions owned by `captions`.
  std::unique_ptr<TStripEntry> NewEntry(TColor background, const TIEFont& font, TIECaptionHost* captions);
  // Inserts e at i (clamped to 0..Count()); returns where it went.
  int Insert(int i, std::unique_ptr<TStripEntry> e);
  // Takes entry i out. keepPixels: its pixels stay in the store (an entry taken
  // out, to be put back with Insert + PutBack or freed with FreeTaken); otherwise
  // they are freed. The selection is not touched. nullptr out of range.
  std::unique_ptr<TStripEntry> Detach(int i, bool keepPixels);
  void PutBack() { --taken_; }
  void FreeTaken(std::unique_ptr<TStripEntry> e);
  // Moves entry a to b (b past the end: to the end); returns its new index.
  int Move(int a, int b);
  // Removes every entry; the store starts again unless entries taken out still
  // keep pixels in it.
  void Clear();

  TIEVirtualDIBList& Store() { return *store_; }
  const TIEVirtualDIBList& Store() const { return *store_; }
  // Replaces entry i's pixels with a copy of bitmap, remembering the picture's full
  // size; false (old pixels kept) when the store cannot take it.
  bool SetPixels(int i, TIEBitmap& bitmap, int originalW, int originalH);
  void FreePixels(TStripEntry& e);

  // The pixels entry i shows: the loan while it is out, else the store's.
  TIEBitmap* PixelsShown(int i);
  bool CopyImage(int i, TIEBitmap& out);
  // Entry i's pixels lent out for editing, written back by ReturnLoan.
  TIEBitmap* Lend(int i);
  void ReturnLoan();
  // A loan dropped without writing it back (the entry's pixels were replaced).
  void ForgetLoan(int i);
  int LoanIndex() const { return loan_ ? loanIndex_ : -1; }

  // ---- selection: the current entry, and the selected ones (multi-selection) ----
  int Current() const { return current_; }
  void SetCurrent(int i) { current_ = i; }
  std::vector<int>& Selected() { return selected_; }
  const std::vector<int>& Selected() const { return selected_; }

 private:
  bool InRange(int i) const { return i >= 0 && i < Count(); }
  std::vector<std::unique_ptr<TStripEntry>> entries_;
  std::unique_ptr<TIEVirtualDIBList> store_;
  int cacheSize_;
  int taken_ = 0;  // entries out of the strip whose pixels the store still holds
  uint64_t nextSerial_ = 1;
  std::unique_ptr<TIEBitmap> loan_;
  int loanIndex_ = -1;
  int current_ = -1;
  std::vector<int> selected_;
};

}  // namespace tavrelo
