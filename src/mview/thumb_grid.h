// SPDX-License-Identifier: GPL-3.0-or-later
// TThumbGrid: the non-visual part of the strip's view.
//
// It holds the model (TFrameStrip: the ordered frames, their pixels and captions,
// the selection) and adds what a view of it needs: the grid layout and scroll
// arithmetic, the drawn thumbnails, the playback state machine, mouse and keys,
// the watchers. It needs no window: the command-line tool and the tests use it
// directly, and the widget TThumbView (views layer) derives from it and overrides
// the host hooks (repaint, timer, text measuring, scroll bars).
//
// Typical use without a widget:
//   TThumbGrid list;
//   TMultiImageIO io;  io.SetAttachedMView(&list);
//   io.LoadFileFrames("anim.gif");
//   list.CountImages(); list.BottomCaptionOf(0)->AssignText("..."); list.DelayOf(0);
//   list.Store().Get(list.PixelsOf(0));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "image/bitmap.h"
#include "image/params.h"
#include "io/view_contract.h"
#include "mview/frame_strip.h"
#include "mview/mtext.h"
#include "mview/virtual_dib_list.h"

namespace tavrelo {

class TMultiImageIO;
class TIEStarter;
class TIESource;

enum TIEChangeKind { iecNone, iecInserted, iecDeleted };
enum TIEStoreType { ietNormal, ietThumb };
enum TIEMDisplayMode { mdGrid, mdSingle };
enum TIEMStyle { iemsFlat, iemsACD };
enum TIESelectionStyle { iessAround, iessACD };
enum TIEWallPaperStyle { iewoNormal, iewoStretch, iewoTile };
enum TIEScrollBars { ssNone, ssHorizontal, ssVertical, ssBoth };
enum TIETransitionType { iettNone, iettCrossDissolve };
enum TIEBackgroundStyle {
  iebsSolid,
  iebsHorizontal,
  iebsVertical,
  iebsFDiagonal,
  iebsBDiagonal,
  iebsCross,
  iebsDiagCross,
  iebsChessboard,
  iebsDiagonals,
  iebsCropped,
  iebsCropShadow,
  iebsGradient
};
// MouseInteract / KeyInteract / MultiSelectionOptions are bit sets.
enum : unsigned { mmiScroll = 1, mmiSelect = 2 };
enum : unsigned { mkiMoveSelected = 1 };
enum : unsigned { iemoRegion = 1, iemoSelectOnMouseUp = 2 };

// Keys the view handles (mapped from the window system's key codes by the widget).
enum class TIEKey { Left, Right, Up, Down, Home, End, PageUp, PageDown, Other };

// Scroll bar state computed by the relayout (range 0..65535 scaled).
struct TIEScrollInfo {
  bool visible = false;
  double scale = 1;
  int page = 0;
  int position = 0;
};

// The watchers, background and resolution come from TIEViewContract: an I/O
// component can be attached to the list like to any view. Watchers are called with
// (view, 0) on a change and (view, 1) when the list goes away; during an insertion
// or removal notice ChangeKind()/ChangeIndex() tell what happened.
class TThumbGrid : public TIEViewContract, public TIECaptionHost {
 public:
  TThumbGrid();
  virtual ~TThumbGrid();
  TThumbGrid(const TThumbGrid&) = delete;
  TThumbGrid& operator=(const TThumbGrid&) = delete;

  // The model this view shows.
  TFrameStrip& Strip() { return strip_; }
  const TFrameStrip& Strip() const { return strip_; }

  // ---- list (the model's operations, with the view kept in step) ----
  int CountImages() const { return strip_.Count(); }
  void InsertBlank(int i);
  bool RemoveEntry(int i);
  void DeleteAt(int i);
  void RemoveAll();
  void Relocate(int a, int b);
  // Entries taken out and put back (the window's undo). TakeEntry removes entry
  // i as RemoveEntry does (selection, watchers) but keeps its pixels in the store;
  // PutEntry inserts it again at i (clamped), as an insertion, with everything it
  // had. A taken entry must be put back or given to FreeTaken while the list lives.
  std::unique_ptr<TStripEntry> TakeEntry(int i);
  void PutEntry(int i, std::unique_ptr<TStripEntry> e);
  void FreeTaken(std::unique_ptr<TStripEntry> e);
  // Pixels held outside the entries for the undo of picture edits
  // (TFrameStrip::HoldPixels); ExchangePixels also redraws entry i.
  int HoldPixels(TIEBitmap& bitmap) { return strip_.HoldPixels(bitmap); }
  int ExchangePixels(int i, int handle);
  void FreeHeldPixels(int handle) { strip_.FreeHeldPixels(handle); }
  const TFrameEdits& EditsOf(int i) const;
  void SetEditsOf(int i, const TFrameEdits& edits);
  TIEMText* UpperCaptionOf(int i);
  TIEMText* BottomCaptionOf(int i);
  TIEMText* InfoCaptionOf(int i);
  int DelayOf(int i) const;
  void SetDelayOf(int i, int ms);
  void SetSourceFileOf(int i, const std::string& name);
  std::string SourceFileOf(int i) const;
  void SetIDOf(int i, int id);
  TColor BackgroundOf(int i) const;
  void SetBackgroundOf(int i, TColor c);
  void StoreBitmap(int i, TIEBitmap* bitmap);
  // False when the file gave no picture (the entry then shows the "?" placeholder);
  // `why`, when given, receives the reason. `source`, when given, is the file's
  // source opened already (its first image is read, without identifying the file
  // again).
  bool LoadImageFile(int i, const std::string& name, TIEFailureInfo* why = nullptr, TIESource* source = nullptr);
  // Handle of entry i's pixels in Store(), -1 when it has none.
  int PixelsOf(int i) const;
  // Size the image had before storing (for ietThumb: before the reduction).
  int ImageOriginalWidth(int i) const;
  int ImageOriginalHeight(int i) const;
  // A copy of entry i's pixels (false when it has none).
  bool CopyImage(int i, TIEBitmap& out);
  // The selected entry's pixels lent out for editing; written back to the store when
  // the selection changes (or ReturnLoan is called). nullptr without a selection.
  TIEBitmap* LendSelected();
  void ReturnLoan();
  TIEVirtualDIBList& Store() { return strip_.Store(); }
  TIEVirtualDIBList& DrawnStore() { return *drawnStore_; }
  const TStripEntry* EntryOf(int i) const { return strip_.At(i); }
  // The record of the view's own multi-image I/O, made on first use.
  TMultiImageIO& OwnMultiIO();

  void HoldPainting() override;
  void ReleasePainting() override;
  void ReleasePaintingNoLayout() override;
  bool PaintingHeld() const { return holdCount_ > 0; }
  // Lays out at once.
  void Relayout();
  // Insertions ask for a layout instead: a host with an event loop lays out once
  // for all the insertions of one turn (HostScheduleLayout), and every reader of
  // the layout (positions, sizes, scrolling, input) lays out first while one is
  // pending. Without a host the layout runs at once.
  void RequestLayout();
  void EnsureLayout() const {
    if (layoutPending_) const_cast<TThumbGrid*>(this)->Relayout();
  }
  bool LayoutPending() const { return layoutPending_; }
  // Layouts run so far.
  int LayoutPasses() const { return layoutPasses_; }

  // ---- watchers (AddWatcher / RemoveWatcher of TIEViewContract) ----
  void NotifyWatchers() override;
  TIEChangeKind ChangeKind() const { return changeKind_; }
  int ChangeIndex() const { return changeIndex_; }

  // ---- selection ----
  int SelectedIndex() const { return strip_.Current(); }
  void SelectAt(int i);
  void MarkSelected(int i);
  void UnmarkSelected();
  void DropSelection();
  // Multi-selection mode: the selected entries become `list` (out-of-range indexes
  // are left out) with `current` as SelectedIndex; raises no OnImageSelect.
  void SetMultiSelected(const std::vector<int>& list, int current);
  std::function<void(TThumbGrid&, int)> OnImageSelect;

  // ---- layout and scrolling ----
  int ColumnsPerRow() const;
  int IndexAt(int x, int y) const;
  int RowOf(int i) const;
  int ColumnOf(int i) const;
  int VisibilityOf(int i) const;
  void RepaintImage(int i);
  int CellLeft(int i) const;  // client coordinates
  int CellTop(int i) const;
  int ContentWidth() const {
    EnsureLayout();
    return contentW_;
  }
  int ContentHeight() const {
    EnsureLayout();
    return contentH_;
  }
  int ClientWidth() const {
    EnsureLayout();
    return clientW_;
  }
  int ClientHeight() const {
    EnsureLayout();
    return clientH_;
  }
  // The host reports the client area (without scroll bars); the model relayouts.
  void SetClientSize(int w, int h);
  int ScrollX() const {
    EnsureLayout();
    return sx_;
  }
  int ScrollY() const {
    EnsureLayout();
    return sy_;
  }
  int MaxScrollX() const;
  int MaxScrollY() const;
  void SetViewX(int x);
  void SetViewY(int y);
  void SetViewXY(int x, int y);
  const TIEScrollInfo& HScrollInfo() const {
    EnsureLayout();
    return hInfo_;
  }
  const TIEScrollInfo& VScrollInfo() const {
    EnsureLayout();
    return vInfo_;
  }
  // Scroll bar actions; `thumbPos` is the bar's 0..65535 position.
  enum class TScrollAction { LineUp, LineDown, PageUp, PageDown, Top, Bottom, Thumb };
  void ScrollBy(bool vertical, TScrollAction act, int thumbPos = 0);
  void WheelScroll(int delta);  // > 0 scrolls up by one row pitch per 120
  std::function<void(TThumbGrid&, int)> OnViewChange;

  // ---- input (host calls these after raising its own events) ----
  void MousePress(int x, int y, bool leftButton, bool doubleClick, bool shift, bool ctrl);
  void MouseMove(int x, int y);
  void MouseRelease(int x, int y, bool leftButton);
  // Returns true when the key was handled.
  bool KeyPress(TIEKey key, bool shift, bool ctrl);
  bool MousePressed() const { return pressed_; }

  // ---- playback ----
  bool Animating() const { return animating_; }
  void SetAnimating(bool on);
  void AnimationStep();
  int ShownFrame() const { return shownFrame_; }
  void ShowFrame(int i);
  bool LoopAnimation = true;
  TIETransitionType TransitionEffect = iettNone;
  int TransitionDuration = 1000;
  // Pending timer interval in ms (-1 when no timer runs).
  int TimerInterval() const { return timerMs_; }
  // Called by the host's timer.
  void TimerFired() { AnimationStep(); }

  // ---- properties (each setter relayouts as the widget expects) ----
  int ThumbWidth() const { return thumbW_; }
  int ThumbHeight() const { return thumbH_; }
  void SetThumbWidth(int v);
  void SetThumbHeight(int v);
  int HorizBorder() const { return hBorder_; }
  int VertBorder() const { return vBorder_; }
  void SetHorizBorder(int v) { SetProp(hBorder_, v); }
  void SetVertBorder(int v) { SetProp(vBorder_, v); }
  int UpperGap() const { return upperGap_; }
  int BottomGap() const { return bottomGap_; }
  void SetUpperGap(int v) { SetProp(upperGap_, v); }
  void SetBottomGap(int v) { SetProp(bottomGap_, v); }
  int GridWidth() const { return gridWidth_; }
  void SetGridWidth(int v) { SetProp(gridWidth_, v); }
  // While playing, setting the mode only changes the one restored when playback stops.
  TIEMDisplayMode DisplayMode() const { return displayMode_; }
  void SetDisplayMode(TIEMDisplayMode m);
  TIEScrollBars ScrollBars() const { return scrollBars_; }
  void SetScrollBars(TIEScrollBars v) { SetProp(scrollBars_, v); }
  // Background as stored (system colours stay symbolic); Background() gives the
  // resolved colour that I/O components fill with.
  TColor BackgroundValue() const { return background_; }
  TColor Background() const override { return ResolveColor(background_); }
  void SetBackground(TColor c) override { SetProp(background_, c); }
  TIEBackgroundStyle BackgroundStyle() const { return bgStyle_; }
  void SetBackgroundStyle(TIEBackgroundStyle s) { SetProp(bgStyle_, s); }
  TColor ThumbnailsBackground = clBtnFace;  // stored only, no relayout
  TIEBackgroundStyle ThumbnailsBackgroundStyle() const { return thumbBgStyle_; }
  void SetThumbnailsBackgroundStyle(TIEBackgroundStyle s) { SetProp(thumbBgStyle_, s); }
  int ThumbnailsBorderWidth() const { return borderWidth_; }
  void SetThumbnailsBorderWidth(int v) { SetProp(borderWidth_, v); }
  TColor ThumbnailsBorderColor() const { return borderColor_; }
  void SetThumbnailsBorderColor(TColor c) { SetProp(borderColor_, c); }
  int SelectionWidth() const { return selWidth_; }
  void SetSelectionWidth(int v) { SetProp(selWidth_, v); }
  TColor SelectionColor() const { return selColor_; }
  void SetSelectionColor(TColor c) { SetProp(selColor_, c); }
  bool VisibleSelection() const { return visibleSel_; }
  void SetVisibleSelection(bool v) { SetProp(visibleSel_, v); }
  TIESelectionStyle SelectionStyle() const { return selStyle_; }
  void SetSelectionStyle(TIESelectionStyle s) { SetProp(selStyle_, s); }
  TIEMStyle Style() const { return style_; }
  void SetStyle(TIEMStyle s) { SetProp(style_, s); }
  bool DrawImageBackground() const { return drawImageBg_; }
  void SetDrawImageBackground(bool v) { SetProp(drawImageBg_, v); }
  bool EnableAlphaChannel() const { return enableAlpha_; }
  void SetEnableAlphaChannel(bool v) { SetProp(enableAlpha_, v); }
  TIEWallPaperStyle WallPaperStyle() const { return wallStyle_; }
  void SetWallPaperStyle(TIEWallPaperStyle s) { SetProp(wallStyle_, s); }
  TIEStoreType StoreType() const { return storeType_; }
  void SetStoreType(TIEStoreType t) { storeType_ = t; }
  int ImageCacheSize() const { return cacheSize_; }
  void SetImageCacheSize(int n);
  int ThreadPoolSize() const { return threadPool_; }
  void SetThreadPoolSize(int n) { threadPool_ = n < 0 ? 0 : n; }
  bool RemoveCorrupted = false;
  unsigned MouseInteract = mmiSelect;
  unsigned KeyInteract = mkiMoveSelected;
  bool EnableMultiSelect = false;
  unsigned MultiSelectionOptions = 0;
  const std::vector<int>& MultiSelected() const { return strip_.Selected(); }
  TIEFont Font;  // copied into new captions
  int Tag = 0;   // free integer for the owner (the main window's drag flag)

  // ---- pixels on demand and placeholders ----
  std::function<void(TThumbGrid&, int id, TIEPlatformBitmap*& out)> OnImageIDRequest;
  std::function<void(TThumbGrid&, int id, TIEBitmap& out)> OnImageIDRequestEx;
  std::function<void(TThumbGrid&, TIEBitmap& bmp, bool& handled, int index)> OnWrongImage;
  std::function<void(void* sender, int percent)> OnIOProgress;
  // Makes sure entry i has pixels (file or ID request); false when it cannot get them.
  // With RemoveCorrupted a failed direct read removes the entry.
  bool EnsurePixels(int i);
  // Draws the "?" placeholder into bmp (ThumbWidth x ThumbHeight, 24 bits);
  // `index` is the entry handed to OnWrongImage.
  void DrawPlaceholder(TIEBitmap& bmp, int index = -1);
  // Background reads: queued indexes are read by up to ThreadPoolSize threads;
  // finished reads wait in a queue until the host calls DeliverBackgroundReads().
  void QueueBackgroundRead(int i);
  int DeliverBackgroundReads();
  void StopBackgroundReads();
  int PendingBackgroundReads() const;

  // The image as drawn in a box of boxW x boxH: the drawn thumbnail cached for
  // that box, or the stored image fitted into the box and resampled (nearest pixel
  // keeping the format; a reduced one-bit image goes linear into 24 bits), then
  // cached. It stays across layouts while its cell is in sight and its pixels do
  // not change. Valid until the next call that touches the drawn-thumbnail store.
  TIEBitmap* DrawnThumbnail(int i, int boxW, int boxH);
  // Entry i's drawn thumbnail in DrawnStore(), -1 when it has none.
  int DrawnHandleOf(int i) const;
  bool HasDrawn(int i) const { return DrawnHandleOf(i) >= 0; }

  // Fitted size: the largest size with w:h's aspect inside boxW x boxH, each side
  // rounded to nearest (halves to even) and at least 1.
  static void FitSize(int w, int h, int boxW, int boxH, int& outW, int& outH);

  // ---- view contract ----
  TIEBitmap* IEBitmap() override { return LendSelected(); }
  bool HasAlphaChannel() override { return false; }
  void Update() override {}
  void PostRefresh() override { HostInvalidate(); }

  // ---- host hooks (the widget overrides them) ----
  // Turns a symbolic system colour into a plain one.
  virtual TColor ResolveColor(TColor c) const { return DefaultSystemColor(c); }
  // Text height/width in a font; the model's default estimates from the point size.
  virtual int TextHeight(const TIEFont& font, const std::string& text);
  virtual int TextWidth(const TIEFont& font, const std::string& text);
  // Draws the question mark glyph of the placeholder; false when not drawn (the
  // model then draws its own outline glyph).
  virtual bool DrawPlaceholderGlyph(TIEBitmap& bmp) {
    (void)bmp;
    return false;
  }
  virtual void HostInvalidate() {}
  // Arranges for EnsureLayout to run once the present event-loop turn is over;
  // false when there is no event loop (the model then lays out at once).
  virtual bool HostScheduleLayout() { return false; }
  virtual void HostInvalidateCell(int i) { (void)i; }
  virtual void HostScrollPositionChanged() {}
  virtual void HostPaintNow() {}
  virtual void HostStartTimer(int ms) { (void)ms; }
  virtual void HostKillTimer() {}
  // Applies scroll bar visibility; returns the new client size (default: unchanged).
  virtual void HostUpdateScrollBars(int& clientW, int& clientH) {
    (void)clientW;
    (void)clientH;
  }
  virtual bool HostHasFocus() const { return false; }
  virtual void HostTakeFocus() {}
  virtual void HostBackgroundReadDone() {}

 protected:
  template <class T>
  void SetProp(T& field, T v) {
    field = v;
    Relayout();
  }
  void ComputeLayout();
  void DropDrawnThumbs();
  void DropDrawn(int i);
  void CaptionAssigned(int kind, const TIEFont& font, const std::string& text) override;
  bool IsDestroying() const { return destroying_; }
  void DestroyModel();  // called by destructors of derived hosts first
  void EnsureVisible(int i, bool upLeft);
  void UnmarkSelectedKeepList();

  TFrameStrip strip_;
  // Where each entry's cell is, by index; made by the layout.
  struct TCell {
    int x = 0, y = 0;  // in the content
    int row = 0, col = 0;
  };
  std::vector<TCell> cells_;
  // Entry i's cell as last laid out (a blank one for an entry inserted while
  // painting is held).
  const TCell& CellOf(int i) const {
    static const TCell none;
    return i >= 0 && size_t(i) < cells_.size() ? cells_[size_t(i)] : none;
  }
  // Drawn thumbnails by entry serial: a handle in drawnStore_ and the box it was
  // fitted into. They follow their entries across moves.
  struct TDrawn {
    int handle = -1;
    int boxW = 0, boxH = 0;
  };
  std::unordered_map<uint64_t, TDrawn> drawn_;
  std::unique_ptr<TIEVirtualDIBList> drawnStore_;

 private:
  friend class TIEStarter;
  TIEChangeKind changeKind_ = iecNone;
  int changeIndex_ = 0;
  int holdCount_ = 0;
  bool relayouting_ = false;
  bool layoutPending_ = false;
  int layoutPasses_ = 0;
  bool destroying_ = false;

  int thumbW_ = 100, thumbH_ = 100, hBorder_ = 4, vBorder_ = 4;
  int upperGap_ = 0, bottomGap_ = 0, gridWidth_ = 0;
  TIEMDisplayMode displayMode_ = mdGrid;
  TIEScrollBars scrollBars_ = ssBoth;
  TColor background_ = clBtnFace;
  TIEBackgroundStyle bgStyle_ = iebsSolid, thumbBgStyle_ = iebsSolid;
  int borderWidth_ = 0;
  TColor borderColor_ = clBtnFace;
  int selWidth_ = 3;
  TColor selColor_ = clRed;
  bool visibleSel_ = true;
  TIESelectionStyle selStyle_ = iessAround;
  TIEMStyle style_ = iemsACD;
  bool drawImageBg_ = false, enableAlpha_ = true;
  TIEWallPaperStyle wallStyle_ = iewoNormal;
  TIEStoreType storeType_ = ietNormal;
  int cacheSize_ = 10;
  int threadPool_ = 5;

  int contentW_ = 0, contentH_ = 0, clientW_ = 0, clientH_ = 0, sx_ = 0, sy_ = 0;
  TIEScrollInfo hInfo_, vInfo_;

  // input state
  bool pressed_ = false;
  bool suppressInvalidate_ = false;
  int pressX_ = 0, pressY_ = 0, pressSX_ = 0, pressSY_ = 0, pressIndex_ = -1;

  // playback
  bool animating_ = false, stepMark_ = false;
  bool lastShown_ = false;  // a single pass shows its last frame: the next step ends it
  int shownFrame_ = 0, timerMs_ = -1;
  TIEMDisplayMode savedMode_ = mdGrid;
  int savedSel_ = -1;

  std::unique_ptr<class TImageIO> io_;
  std::unique_ptr<TMultiImageIO> ownMultiIO_;
  // Set while a Shift/Ctrl press or key selects: MarkSelected then adds to the
  // multi-selection instead of replacing it.
  bool extendSelection_ = false;
  std::unique_ptr<TStripEntry> Detach(int i, bool keepPixels);
  void StoreRead(int i, TIEBitmap& bitmap, bool failed, const TIOParamsVals& params, TColor background);
  std::unique_ptr<TIEStarter> starter_;
};

// The process-wide lock shared by background reads and the reads on demand. It is
// recursive: a read on demand may remove an entry, which may repaint the view.
std::recursive_mutex& ThumbViewLock();

}  // namespace tavrelo
