#include "mview/multi_image_io.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "gif/gif_reader.h"
#include "image/stream.h"
#include "io/image_io.h"
#include "mview/image_list.h"

namespace tavrelo {

TMultiImageIO::~TMultiImageIO() { SetAttachedMView(nullptr); }

void TMultiImageIO::SetAttachedMView(TIEImageList* view) {
  if (view_) view_->RemoveWatcher(watcher_);
  watcher_ = -1;
  view_ = view;
  if (!view_) return;
  watcher_ = view_->AddWatcher(
      [this](TIEViewContract*, int flag) {
        if (view_) Watch(*view_, flag);
      },
      this);
  while (int(records_.size()) < view_->CountImages()) InsertRecord(int(records_.size()));
}

void TMultiImageIO::Watch(TIEImageList& view, int flag) {
  if (flag == 1) {  // the view is going away
    view_ = nullptr;
    watcher_ = -1;
    return;
  }
  switch (view.ChangeKind()) {
    case iecInserted: InsertRecord(view.ChangeIndex()); break;
    case iecDeleted: RemoveRecord(view.ChangeIndex()); break;
    case iecNone: break;
  }
}

TIOParamsVals* TMultiImageIO::ParamsOf(int i) {
  return (i >= 0 && i < int(records_.size())) ? records_[size_t(i)].get() : nullptr;
}

void TMultiImageIO::Renumber() {
  for (size_t k = 0; k < records_.size(); ++k) {
    records_[k]->TIFF_PageIndex = int(k);
    records_[k]->GIF_FrameIndex = int(k);
  }
}

void TMultiImageIO::InsertRecord(int i) {
  auto rec = std::make_unique<TIOParamsVals>(nullptr);
  const int n = int(records_.size());
  if (n > 0) rec->CopyParamsFrom(*records_[size_t(std::clamp(i, 0, n - 1))]);
  if (i >= 0 && i < n)
    records_.insert(records_.begin() + i, std::move(rec));
  else
    records_.push_back(std::move(rec));
  Renumber();
}

void TMultiImageIO::RemoveRecord(int i) {
  if (i < 0 || i >= int(records_.size())) return;
  records_.erase(records_.begin() + i);
  Renumber();
}

void TMultiImageIO::FinishLoad() {
  if (view_) view_->Relayout();
  if (OnProgress) OnProgress(this, 100);
  if (OnFinishWork) OnFinishWork(this);
}

void TMultiImageIO::LoadFileFrames(const std::string& name) {
  const auto first = name.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || !view_) {
    AbortRequested = true;
    return;
  }
  AbortRequested = false;
  FailureText.clear();
  std::string ext;
  const auto dot = name.rfind('.');
  const auto slash = name.rfind('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) ext = name.substr(dot);
  for (char& c : ext) c = char(std::tolower(uint8_t(c)));
  // Multi-page TIFF, icon and AVI files go through the single-image path for now.
  if (ext == ".gif")
    LoadGIF(name);
  else
    LoadSingle(name);
  if (AbortRequested && FailureText.empty()) FailureText = "not every image can be read";
}

void TMultiImageIO::LoadSingle(const std::string& name) {
  const int p = std::max(view_->SelectedIndex(), 0);
  view_->InsertBlank(p);
  std::string why;
  if (!view_->LoadImageFile(p, name, &why)) FailureText = "cannot be read (" + why + ")";
}

namespace {

constexpr int64_t kMaxCanvasPixels = int64_t(1) << 26;

void FillRect(TIEBitmap& bmp, int x0, int y0, int w, int h, TIEColorTriple c) {
  const int x1 = std::min(bmp.Width(), x0 + w), y1 = std::min(bmp.Height(), y0 + h);
  x0 = std::max(0, x0);
  y0 = std::max(0, y0);
  const bool bw = bmp.PixelType() == ie1bw;
  const bool white = IEGrey(c) > 127;
  for (int y = y0; y < y1; ++y) {
    uint8_t* r = bmp.RowPointer(y);
    for (int x = x0; x < x1; ++x) {
      if (bw) {
        if (white)
          r[x >> 3] |= uint8_t(0x80 >> (x & 7));
        else
          r[x >> 3] &= uint8_t(~(0x80 >> (x & 7)));
      } else {
        r[x * 3] = c.b;
        r[x * 3 + 1] = c.g;
        r[x * 3 + 2] = c.r;
      }
    }
  }
}

void FillAlpha(TIEBitmap& bmp, int x0, int y0, int w, int h, uint8_t v) {
  TIEBitmap* a = bmp.AlphaPlane();
  if (!a) return;
  const int x1 = std::min(a->Width(), x0 + w), y1 = std::min(a->Height(), y0 + h);
  x0 = std::max(0, x0);
  y0 = std::max(0, y0);
  for (int y = y0; y < y1; ++y)
    if (x1 > x0) std::memset(a->RowPointer(y) + x0, v, size_t(x1 - x0));
}

// Draws frame onto canvas at (left, top); pixels the frame's alpha marks as
// transparent leave the canvas as it was. The canvas alpha is replaced by the
// frame's (copyAlpha) or gains the frame's opaque pixels.
void DrawFrame(TIEBitmap& canvas, TIEBitmap& frame, int left, int top, bool copyAlpha) {
  const int w = frame.Width(), h = frame.Height();
  const bool bw = frame.PixelType() == ie1bw;
  TIEBitmap* fa = frame.HasAlphaPlane() ? frame.AlphaPlane() : nullptr;
  TIEBitmap* ca = canvas.AlphaPlane();
  std::vector<uint8_t> alphaRow(size_t(w), 255), pixRow;
  for (int y = 0; y < h; ++y) {
    const int cy = top + y;
    if (cy < 0 || cy >= canvas.Height()) continue;
    if (fa) std::memcpy(alphaRow.data(), fa->RowPointer(y), size_t(w));
    const uint8_t* fr = frame.RowPointer(y);
    pixRow.assign(fr, fr + frame.RowBytes());
    uint8_t* cr = canvas.RowPointer(cy);
    for (int x = 0; x < w; ++x) {
      const int cx = left + x;
      if (cx < 0 || cx >= canvas.Width()) continue;
      const uint8_t a = alphaRow[size_t(x)];
      if (a == 0) continue;
      if (bw) {
        const bool bit = (pixRow[size_t(x >> 3)] >> (7 - (x & 7))) & 1;
        if (bit)
          cr[cx >> 3] |= uint8_t(0x80 >> (cx & 7));
        else
          cr[cx >> 3] &= uint8_t(~(0x80 >> (cx & 7)));
      } else {
        for (int c = 0; c < 3; ++c)
          cr[cx * 3 + c] =
              uint8_t((pixRow[size_t(x * 3 + c)] * a + cr[cx * 3 + c] * (255 - a) + 127) / 255);
      }
    }
    if (ca) {
      uint8_t* ar = ca->RowPointer(cy);
      for (int x = 0; x < w; ++x) {
        const int cx = left + x;
        if (cx < 0 || cx >= canvas.Width()) continue;
        const uint8_t a = alphaRow[size_t(x)];
        ar[cx] = copyAlpha ? a : std::max(ar[cx], a);
      }
    }
  }
}

}  // namespace

void TMultiImageIO::LoadGIF(const std::string& name) {
  IEInitialize();  // the GIF decoder entry comes with the I/O layer's start-up
  TIEFileStream stream(name, TFileMode::Read);  // an unreadable file raises to the caller
  int p = std::max(view_->SelectedIndex(), 0);
  int i = 0, n = 0;
  int prevDelay = 10;
  std::unique_ptr<TIEBitmap> canvas;
  int prevLeft = 0, prevTop = 0, prevW = 0, prevH = 0, prevAction = 0;
  try {
    do {
      view_->InsertBlank(p);
      TIOParamsVals* r = ParamsOf(p);
      if (!r) break;
      stream.SetPosition(0);
      r->GIF_FrameIndex = i;
      TIEBitmap frame;
      TIEMask mask;
      TProgressRec progress;
      progress.Sender = this;
      progress.Aborting = &AbortRequested;
      ReadGIFFrameFromStream(stream, frame, n, *r, progress, false, &mask, false);
      if (!AbortRequested && !frame.HasPixels() && n > 0) AbortRequested = true;
      if (!AbortRequested && n > 0) {
        if (!mask.IsEmpty() && mask.Width() == frame.Width() && mask.Height() == frame.Height())
          mask.CopyToAlpha(frame);
        if (frame.PixelType() != ie1bw && frame.PixelType() != ie24bgr) frame.SetPixelType(ie24bgr);
      }
      const TIEColorTriple bg = r->GIF_BackgroundColor;
      TIEBitmap* toStore = &frame;
      if (!AbortRequested && n > 1) {
        if (canvas && prevAction == 2) {
          FillRect(*canvas, prevLeft, prevTop, prevW, prevH, bg);
          FillAlpha(*canvas, prevLeft, prevTop, prevW, prevH, 0);
        }
        int sw = std::max(r->GIF_ScreenWidth, frame.Width());
        int sh = std::max(r->GIF_ScreenHeight, frame.Height());
        // A logical screen far larger than any frame would make a canvas of
        // gigabytes out of a few bytes of file: compose at the frame's size then.
        const int64_t limit = std::max<int64_t>(int64_t(frame.Width()) * frame.Height(), kMaxCanvasPixels);
        if (int64_t(sw) * sh > limit) {
          sw = frame.Width();
          sh = frame.Height();
        }
        const bool first = !canvas;
        if (!canvas || !canvas->HasPixels() || canvas->PixelType() != frame.PixelType()) {
          canvas = std::make_unique<TIEBitmap>();
          if (!canvas->AllocatePixels(sw, sh, frame.PixelType())) {
            AbortRequested = true;
          } else {
            FillRect(*canvas, 0, 0, sw, sh, bg);
            FillAlpha(*canvas, 0, 0, sw, sh, 0);
          }
        } else if (canvas->Width() < sw || canvas->Height() < sh) {
          const int ow = canvas->Width(), oh = canvas->Height();
          canvas->SetWidthKeep(std::max(ow, sw));
          canvas->SetHeightKeep(std::max(oh, sh));
          FillRect(*canvas, ow, 0, canvas->Width() - ow, canvas->Height(), bg);
          FillRect(*canvas, 0, oh, ow, canvas->Height() - oh, bg);
          FillAlpha(*canvas, ow, 0, canvas->Width() - ow, canvas->Height(), 0);
          FillAlpha(*canvas, 0, oh, ow, canvas->Height() - oh, 0);
        }
        if (!AbortRequested) {
          DrawFrame(*canvas, frame, r->GIF_FrameLeft, r->GIF_FrameTop, first || prevAction == 2);
          prevLeft = r->GIF_FrameLeft;
          prevTop = r->GIF_FrameTop;
          prevW = frame.Width();
          prevH = frame.Height();
          prevAction = r->GIF_Action;
          toStore = canvas.get();
        }
      }
      r->GIF_FrameIndex = p;
      r->TIFF_PageIndex = p;
      r->FileFormat = 2;
      r->FileName.clear();
      if (AbortRequested) {
        view_->DeleteAt(p);
        break;
      }
      if (n > 0) {
        view_->StoreBitmap(p, toStore);
        int delay;
        if (r->GIF_FrameDelay < 1) {
          delay = prevDelay;
        } else {
          delay = 10 * r->GIF_FrameDelay;
          prevDelay = delay;
        }
        view_->SetDelayOf(p, delay);
        view_->SetBackgroundOf(p, TripleToColor(bg));
      } else {
        view_->DeleteAt(p);
      }
      if (OnProgress && n > 0) OnProgress(this, int(std::nearbyint(i * 100.0 / n)));
      if (AbortRequested) break;
      ++i;
      ++p;
    } while (i < n && view_);
  } catch (...) {
    FinishLoad();
    throw;
  }
  FinishLoad();
}

}  // namespace tavrelo
