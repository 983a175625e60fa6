// SPDX-License-Identifier: GPL-3.0-or-later
#include "mview/creation_run.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <tuple>
#include <utility>

#include "formats/format_list.h"
#include "gif/gif_anim_writer.h"
#include "gif/gif_writer.h"
#include "image/palette_refine.h"
#include "mview/setting_search.h"
#include "image/quantizer.h"
#include "io/image_holder.h"
#include "io/image_io.h"
#include "io/image_source.h"
#include "proc/resample.h"

namespace tavrelo {

namespace {

// Every frame is written as the whole picture read, at the top left of the screen,
// in the version and row order of our own files: where the source placed its frame
// and how it coded it must not carry over from the reading record (nor from an
// earlier run). Its transparency is its alpha plane's.
void NewFrameGeometry(TIOParamsVals& r) {
  r.GIF_FrameLeft = 0;
  r.GIF_FrameTop = 0;
  r.GIF_InterlaceFlag = false;
  r.GIF_Version = "GIF89a";
  r.GIF_UseTransparency = false;
}

// The size a picture of w x h takes to fit a box of boxW x boxH; a side of 0
// leaves that side to follow the aspect of the other (both 0: w x h). Without
// enlarge, a picture that fits already keeps its size.
void FitSize(int w, int h, int boxW, int boxH, bool enlarge, int& nw, int& nh) {
  nw = w, nh = h;
  if ((boxW <= 0 && boxH <= 0) || w <= 0 || h <= 0) return;
  double scale = 0;
  if (boxW > 0 && boxH > 0) scale = std::min(double(boxW) / w, double(boxH) / h);
  else if (boxW > 0) scale = double(boxW) / w;
  else scale = double(boxH) / h;
  if (!enlarge && scale >= 1) return;
  nw = std::clamp(int(std::lround(w * scale)), 1, 65535);
  nh = std::clamp(int(std::lround(h * scale)), 1, 65535);
}

// Scales bmp (and its alpha plane) with the Lanczos filter to fit a box of
// boxW x boxH (FitSize).
void FitFrame(TIEBitmap& bmp, int boxW, int boxH, bool enlarge) {
  const int w = bmp.Width(), h = bmp.Height();
  int nw = 0, nh = 0;
  FitSize(w, h, boxW, boxH, enlarge, nw, nh);
  if (nw == w && nh == h) return;
  if (bmp.PixelType() != ie24bgr) bmp.SetPixelType(ie24bgr);
  TIEBitmap scaled;
  scaled.AllocatePixels(nw, nh, ie24bgr);
  ResampleInto(bmp, scaled, rfLanczos3);
  bmp.CopyFrom(scaled);
}

// Where a picture of w x h goes on a canvas of W x H (a corner outside it when
// the picture is larger: the canvas then cuts it).
void PlaceOf(TFrameAlign align, int w, int h, int W, int H, int& x, int& y) {
  x = y = 0;
  if (align == TFrameAlign::Centre) {
    // Half the difference, rounded down (a picture one pixel narrower than the
    // canvas sits at its left; one pixel wider loses its left column).
    x = (W - w) >= 0 ? (W - w) / 2 : -((w - W + 1) / 2);
    y = (H - h) >= 0 ? (H - h) / 2 : -((h - H + 1) / 2);
  }
}

// Puts bmp on a canvas of W x H with its top left corner at (x, y), cut where
// it reaches beyond; the area around it is transparent (the alpha plane 0).
void PlaceOnCanvas(TIEBitmap& bmp, int W, int H, int x, int y) {
  const int w = bmp.Width(), h = bmp.Height();
  if (W <= 0 || H <= 0 || !bmp.HasPixels() || (x == 0 && y == 0 && w == W && h == H)) return;
  TIEBitmap canvas;
  canvas.AllocatePixels(W, H, bmp.PixelType());
  canvas.FillAll(0);
  for (int i = 0; i < canvas.PaletteSize() && i < bmp.PaletteSize(); ++i)
    canvas.SetPaletteEntry(i, bmp.PaletteEntry(i));
  bmp.CopyAreaTo(canvas, 0, 0, x, y, w, h);
  TIEBitmap* alpha = canvas.AlphaPlane();
  alpha->FillAll(0);
  if (bmp.HasAlphaPlane()) {
    bmp.AlphaPlane()->CopyAreaTo(*alpha, 0, 0, x, y, w, h);
  } else {
    const int x1 = std::max(x, 0), y1 = std::max(y, 0);
    const int x2 = std::min(x + w, W) - 1, y2 = std::min(y + h, H) - 1;
    if (x1 <= x2 && y1 <= y2) alpha->FillArea(x1, y1, x2, y2, 255);
  }
  bmp.DropAlphaPlane();
  bmp.CopyFrom(canvas);
}

// Colours of one palette shared by every frame. Transparent pixels (and kept
// ones, when the animation keeps close pixels) take an entry of the table
// besides the palette; so do the unchanged pixels of frame differences under a
// cap, which counts that entry (a table of 64 for a cap of 64), down to two
// colours.
int SharedPaletteColours(const TCreationOptions& options, bool transparent, bool lossy) {
  int k = std::clamp(options.MaxColors > 0 ? options.MaxColors : 256, 2, 256);
  // A depth given for every frame holds the palette too.
  if (!options.AutoBits) k = std::min(k, 1 << std::clamp(options.BitsPerSample, 1, 8));
  const bool slot = transparent || lossy || (options.Optimize && options.MaxColors > 0);
  return slot ? std::max(2, std::min(k - 1, 255)) : k;
}

}  // namespace

bool FolderExists(const std::string& path) {
  if (path.empty()) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct TCreationRun::Impl {
  // Holders first: the components attached to them go before them.
  TImageHolder holder1, holder2, holder3;
  TImageIO io1{&holder1};
  TImageIO io2{&holder2};
  TImageIO io3{&holder2};

  // The sources of the run's files, each identified once: the caller's (a
  // command that listed its files already) or the run's own.
  TIESourceSet ownSources;
  TIESourceSet* sources = &ownSources;
  // The source last read from stays open while consecutive frames come from it:
  // a many-image reader keeps its decoder state, so the frames of one GIF, TIFF,
  // icon or video file read in order cost each frame once. It is released when
  // the run moves on to another file.
  struct OpenSource {
    std::string path;
    std::shared_ptr<TIESource> src;  // null for URLs
  } source;

  // Reads image `index` of path with io through the file's source, so the run
  // reads the very image the strip showed; URLs with LoadFromFile.
  void ReadFrame(TImageIO& io, const std::string& path, int index) {
    if (path != source.path) Open(path);
    if (!source.src) {
      io.LoadFromFile(path);
      return;
    }
    io.LoadFromSource(*source.src, index);
  }
  // Reads the frame and applies its picture edits. False, with the reason in
  // `why`, when an edit cannot be made; a failed read shows in io.AbortFlag.
  bool ReadEditedFrame(TImageIO& io, const TFrameEntry& frame, std::string& why) {
    ReadFrame(io, SourceTagPath(frame.SourceTag), SourceTagFrame(frame.SourceTag) - 1);
    TIEBitmap* bmp = io.TargetBitmap();
    if (io.AbortFlag || frame.Edits.empty() || !bmp || !bmp->HasPixels()) return true;
    if (!ApplyFrameEdits(*bmp, frame.Edits, &why)) return false;
    // Edits make colours the file's own depth may not hold (a two-colour page
    // with a caption, a picture resized).
    io.ParamRecord().BitsPerSample = 8;
    io.ParamRecord().SamplesPerPixel = 3;
    return true;
  }

  // The animation the run writes itself (options.Optimize). Frames are reduced to
  // their colour tables on worker threads while the next ones are read, and reach
  // the writer in their order.
  struct FrameJob {
    std::string where;  // "frame N: "
    std::string error;  // when set, the frame is left out with this line
    int delayCs = 0;
    TIEBitmap bitmap;
    TIOParamsVals params;
    bool reduced = false;
    int width = 0, height = 0;
    std::vector<uint8_t> shown, source;
  };
  struct Animation {
    std::unique_ptr<TIEFileStream> file;
    std::unique_ptr<TGIFAnimationWriter> writer;
    std::deque<std::pair<std::shared_ptr<FrameJob>, std::future<void>>> queue;
  } anim;

  // A palette the search took from a sample of the frames serves a frame only
  // while its error stays within this (-1: no such palette); a frame it serves
  // worse, say with colours the sample did not have, gets a table of its own.
  double sharedLimit = -1;

  void QueueFrame(std::shared_ptr<FrameJob> job, bool lossy) {
    std::future<void> done;
    if (job->error.empty())
      done = std::async(std::launch::async, [job, lossy, limit = sharedLimit] {
        FrameJob& j = *job;
        j.width = j.bitmap.Width();
        j.height = j.bitmap.Height();
        j.reduced = ReduceGIFFrameToRGBA(j.bitmap, j.params, j.shown);
        const bool check = limit >= 0 && !j.params.GIF_FixedPalette.empty();
        if (j.reduced && (lossy || check)) BitmapToRGBA(j.bitmap, j.source);
        if (j.reduced && check && PictureError(j.shown, j.source) > limit) {
          j.params.GIF_FixedPalette.clear();
          j.reduced = ReduceGIFFrameToRGBA(j.bitmap, j.params, j.shown);
        }
        if (!lossy) j.source.clear();
        j.bitmap.ReleasePixels();
        j.bitmap.DropAlphaPlane();
      });
    anim.queue.emplace_back(std::move(job), std::move(done));
  }

  // Writes the oldest queued frame once it is reduced; the first one creates the
  // file. A frame that cannot be reduced or stored is noted and left out. Returns
  // the error that ends the run (the file cannot be created or written), or nothing.
  std::string WriteQueued(const TCreationOptions& options, const std::vector<TIEColorTriple>& shared,
                          const std::string& outputFile, TCreationResult& result) {
    auto [job, done] = std::move(anim.queue.front());
    anim.queue.pop_front();
    if (done.valid()) {
      try {
        done.get();
      } catch (const std::exception& e) {
        job->error = job->where + e.what();
      }
    }
    if (job->error.empty() && !job->reduced) job->error = job->where + "cannot be written";
    if (!job->error.empty()) {
      result.FrameErrors.push_back(job->error);
      return {};
    }
    try {
      if (!anim.writer) {
        TGIFAnimOptions o;
        o.LoopCount = options.LoopCount;
        o.CommentLines = options.CommentLines;
        o.Lossy = options.Lossy;
        for (const TIEColorTriple& c : shared)
          o.GlobalColours.push_back(uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b);
        anim.file = std::make_unique<TIEFileStream>(outputFile, TFileMode::Create);
        anim.writer = std::make_unique<TGIFAnimationWriter>(*anim.file, job->width, job->height, o);
      }
      if (!anim.writer->AddFrame(job->shown.data(), job->width, job->height, job->delayCs,
                                 job->source.empty() ? nullptr : job->source.data()))
        result.FrameErrors.push_back(job->where + "cannot be stored");
    } catch (const std::exception& e) {
      return job->where + outputFile + ": " + e.what();
    }
    return {};
  }

  // Ends the animation file, if the run started one; frames still queued are
  // dropped (their reductions are waited for).
  void FinishAnimation() {
    anim.queue.clear();
    if (anim.writer) anim.writer->Finish();
    if (anim.file) anim.file->Flush();
    anim = Animation{};
  }

  // One palette for every frame: a sample of each frame's pixels (as the run will
  // write them: scaled, transparent ones left out) is quantized to the colour cap
  // and refined over the sample's histogram; when the sample has no more colours
  // than the cap, they are the palette. Frames that cannot be read add nothing.
  // About 64K opaque pixels of a frame as the run will write it (scaled);
  // transparent tells whether some pixel is transparent.
  struct FrameSample {
    std::vector<TIEColorTriple> colours;
    bool transparent = false;
  };
  static void SampleFrame(TIEBitmap& bmp, const TCreationOptions& options, FrameSample& out) {
    FitFrame(bmp, options.Width, options.Height, options.Enlarge);
    if (bmp.PixelType() != ie24bgr) bmp.SetPixelType(ie24bgr);
    const int w = bmp.Width(), h = bmp.Height();
    const int step = std::max(1, int(std::sqrt(double(w) * double(h) / 65536.0)));
    TIEBitmap* alpha = bmp.HasAlphaPlane() ? bmp.AlphaPlane() : nullptr;
    for (int y = 0; y < h; y += step) {
      const uint8_t* p = bmp.RowPointer(y);
      const uint8_t* a = alpha ? alpha->RowPointer(y) : nullptr;
      for (int x = 0; x < w; x += step) {
        if (a && a[x] < 128) {
          out.transparent = true;
          continue;
        }
        out.colours.push_back(TIEColorTriple{p[size_t(x) * 3], p[size_t(x) * 3 + 1], p[size_t(x) * 3 + 2]});
      }
    }
  }

  std::vector<TIEColorTriple> SharedPalette(std::vector<TFrameEntry>& frames, const TCreationOptions& options) {
    // Frames of one-image raster files are read and sampled on worker threads (a
    // reader of their own each); frames of many-image files go through the open
    // source in order, and metafiles, drawn by the GUI toolkit, stay on this thread.
    // The samples join in frame order, so the palette does not depend on timing.
    const size_t inFlight = size_t(std::max(2u, std::thread::hardware_concurrency()));
    std::deque<std::future<FrameSample>> pending;
    TColourHistogram hist;
    std::vector<TIEColorTriple> sample;
    bool transparent = false;
    auto collect = [&] {
      try {
        const FrameSample f = pending.front().get();
        for (const TIEColorTriple& c : f.colours) hist.Add(c);
        sample.insert(sample.end(), f.colours.begin(), f.colours.end());
        transparent = transparent || f.transparent;
      } catch (const std::exception&) {
        // a frame that cannot be read adds nothing
      }
      pending.pop_front();
    };
    for (TFrameEntry& frame : frames) {
      const std::string path = SourceTagPath(frame.SourceTag);
      if (path != source.path) Open(path);
      const bool own = source.src && source.src->Ok() && !source.src->Identity().ManyImages() &&
                       !source.src->Identity().ReadOnMainThread();
      if (own) {
        auto settings = std::make_shared<TIOParamsVals>();
        settings->CopyParamsFrom(io3.ParamRecord());
        const TColor background = io3.Background();
        const int format = source.src->Format();
        pending.push_back(
            std::async(std::launch::async, [path, format, settings, background, &options, edits = frame.Edits] {
              FrameSample out;
              TIEBitmap bmp;
              TImageIO io;
              io.AttachBitmap(&bmp);
              io.ParamRecord().CopyParamsFrom(*settings);
              io.SetBackground(background);
              io.LoadFromFileAs(path, format);
              if (!io.AbortFlag && bmp.HasPixels() && ApplyFrameEdits(bmp, edits)) SampleFrame(bmp, options, out);
              return out;
            }));
        if (pending.size() >= inFlight) collect();
        continue;
      }
      std::promise<FrameSample> here;
      try {
        FrameSample out;
        io3.Failure.Clear();
        std::string why;
        const bool edited = ReadEditedFrame(io3, frame, why);
        TIEBitmap* bmp = io3.TargetBitmap();
        if (edited && !io3.AbortFlag && bmp && bmp->HasPixels()) SampleFrame(*bmp, options, out);
        here.set_value(std::move(out));
      } catch (const std::exception&) {
        here.set_value(FrameSample{});
      }
      pending.push_back(here.get_future());
      if (pending.size() >= inFlight) collect();
    }
    while (!pending.empty()) collect();
    // Frames that leave part of the canvas uncovered are transparent there.
    transparent = transparent || uncovered;

    return PaletteOfSample(hist, sample, SharedPaletteColours(options, transparent, options.Lossy >= 0),
                           options.RefinePasses);
  }

  // Settings by content: a few runs of two consecutive frames, spread over the
  // animation (about two per second of it, within a budget of pixels), are read
  // and scaled as the run writes them; candidate settings are tried on them (see
  // SearchSettings) and the ones picked go into options. A shared palette
  // candidate takes its colours from the sample and, to reach frames the runs
  // miss, from a few more frames spread over the animation; when it is picked,
  // that palette serves the run (returned), without reading every frame first.
  std::vector<TIEColorTriple> ChooseSettings(std::vector<TFrameEntry>& frames, TCreationOptions& options,
                                             TCreationResult& result) {
    const int count = int(frames.size());
    double seconds = 0;
    for (const TFrameEntry& f : frames) {
      int ms = 0;
      seconds += (ParseDelayText(f.DelayText, ms) ? std::max(ms, 0) : options.DelayBoxMs) / 1000.0;
    }
    // Reads frame i as the run will write it; false when it cannot be read.
    auto read = [&](int i, TIEBitmap& bmp, TIOParamsVals& params) {
      try {
        const TFrameEntry& frame = frames[size_t(i)];
        io3.Failure.Clear();
        std::string why;
        if (!ReadEditedFrame(io3, frame, why)) return false;
        TIEBitmap* got = io3.TargetBitmap();
        if (io3.AbortFlag || !got || !got->HasPixels()) return false;
        bmp.CopyFrom(*got);
      } catch (const std::exception&) {
        return false;
      }
      FitFrame(bmp, options.Width, options.Height, options.Enlarge);
      Place(bmp, options);
      params.BitsPerSample =
          options.AutoBits ? io3.ParamRecord().BitsPerSample : std::clamp(options.BitsPerSample, 1, 8);
      params.SamplesPerPixel = options.AutoBits ? io3.ParamRecord().SamplesPerPixel : 3;
      NewFrameGeometry(params);
      params.GIF_MaxColors = options.MaxColors;
      return true;
    };

    constexpr int kPaletteFrames = 8;  // frames spread over the animation for the shared palette
    std::vector<TSampleRun> sample;
    std::vector<int> sampled;
    auto first = std::make_unique<TSampleFrame>();
    if (!read(0, first->bitmap, first->params)) return {};
    const double area = std::max(1.0, double(first->bitmap.Width()) * first->bitmap.Height());
    // Pixels one candidate writes: about a seventieth of the animation's, within
    // bounds; runs of three frames (the third shows what differences cost once close
    // colours have moved the frame before away from its picture).
    const double budget = std::clamp(0.015 * count * area, 2.5e5, 1.5e6);
    const int runLength = std::min(count, 3);
    int runs = std::clamp(int(std::lround(seconds * 2)), 1, 4);
    runs = std::min({runs, std::max(1, count / runLength), std::max(1, int(budget / (runLength * 2.5e4)))});
    const double pixelsPerFrame = budget / (runs * runLength);
    for (int r = 0; r < runs; ++r) {
      const int start = std::clamp(int((r + 0.5) * count / runs) - runLength / 2, 0, count - runLength);
      if (!sampled.empty() && start <= sampled.back()) continue;
      TSampleRun run;
      for (int i = start; i < start + runLength; ++i) {
        auto frame = i == 0 ? std::move(first) : std::make_unique<TSampleFrame>();
        if (!frame || (i > 0 && !read(i, frame->bitmap, frame->params))) break;
        run.frames.push_back(std::move(frame));
        sampled.push_back(i);
      }
      if (!run.frames.empty()) sample.push_back(std::move(run));
    }
    if (sample.empty()) return {};

    // The shared palette: the sample's frames and a few more.
    std::vector<TIEColorTriple> palette;
    const bool lossy = (options.AutoAxes & saLossy) || options.Lossy >= 0;
    if ((options.AutoAxes & saSharedPalette) || options.GlobalPalette) {
      TColourHistogram hist;
      std::vector<TIEColorTriple> pixels;
      bool transparent = false;
      auto add = [&](TIEBitmap& bmp) {
        FrameSample f;
        TIEBitmap copy;
        copy.CopyFrom(bmp);
        SampleFrame(copy, TCreationOptions{}, f);
        for (const TIEColorTriple& c : f.colours) hist.Add(c);
        pixels.insert(pixels.end(), f.colours.begin(), f.colours.end());
        transparent = transparent || f.transparent;
      };
      // In frame order, as a palette over all frames samples them.
      std::map<int, TIEBitmap*> byIndex;
      size_t at = 0;
      for (TSampleRun& run : sample)
        for (auto& frame : run.frames) byIndex[sampled[at++]] = &frame->bitmap;
      std::vector<std::unique_ptr<TSampleFrame>> extra;
      const int spread = std::min(count, kPaletteFrames);
      for (int j = 0; j < spread; ++j) {
        const int i = int((j + 0.5) * count / spread);
        if (byIndex.count(i)) continue;
        extra.push_back(std::make_unique<TSampleFrame>());
        if (read(i, extra.back()->bitmap, extra.back()->params)) byIndex[i] = &extra.back()->bitmap;
      }
      for (auto& [i, bmp] : byIndex) add(*bmp);
      palette = PaletteOfSample(hist, pixels, SharedPaletteColours(options, transparent, lossy), options.RefinePasses);
    }

    TOutputSettings given;
    given.SharedPalette = options.GlobalPalette;
    given.RefinePasses = options.RefinePasses;
    given.Dither = options.Dither;
    given.Lossy = options.Lossy;
    const TSearchOutcome picked = SearchSettings(sample, count, given, options.AutoAxes, options.Quality, palette,
                                                 options.Optimize, pixelsPerFrame);
    options.GlobalPalette = picked.Settings.SharedPalette;
    options.RefinePasses = picked.Settings.RefinePasses;
    options.Dither = picked.Settings.Dither;
    options.Lossy = options.Optimize ? picked.Settings.Lossy : -1;
    result.Searched = true;
    result.Settings = picked.Settings.Describe();
    result.ExpectedBytes = picked.Bytes;
    result.ExpectedPsnr = picked.Psnr;
    if (!options.GlobalPalette || !(options.AutoAxes & saSharedPalette)) return {};
    // Exact pictures stay exact: any error there calls for the frame's own table.
    sharedLimit = picked.Error > 0 ? 3 * picked.Error + 0.1 : 0;
    return palette;
  }

  // The canvas the frames are placed on: planned from the sources' layouts
  // before the run, fixed by the first frame read (0 x 0 until then).
  int plannedW = 0, plannedH = 0;
  int canvasW = 0, canvasH = 0;
  // Some frame leaves part of the canvas uncovered (transparent).
  bool uncovered = false;
  // The canvas stays as the first frame fixed it (outputs other than GIF hold
  // frames of one size): larger frames are cut to it.
  bool fixedCanvas = false;

  // The frames' sizes as the run writes them, from what the sources list at
  // open (a GIF animation's frames are its canvas), scaled as the run scales
  // them; nothing is decoded. A size a source does not list counts for nothing.
  void PlanCanvas(const std::vector<TFrameEntry>& frames, const TCreationOptions& options) {
    plannedW = plannedH = canvasW = canvasH = 0;
    uncovered = false;
    fixedCanvas = false;
    std::vector<std::pair<int, int>> sizes;
    std::map<std::string, std::shared_ptr<TIESource>> opened;
    for (const TFrameEntry& frame : frames) {
      int w = 0, h = 0;
      const std::string path = SourceTagPath(frame.SourceTag);
      if (!path.empty() && !IsURLName(path)) {
        std::shared_ptr<TIESource>& src = opened[path];
        if (!src) src = sources->Get(path);
        const TIEFrameInfo info = src->Layout(SourceTagFrame(frame.SourceTag) - 1);
        w = info.CanvasWidth > 0 ? info.CanvasWidth : info.Width;
        h = info.CanvasHeight > 0 ? info.CanvasHeight : info.Height;
        // A drawing's size is known once it is drawn.
        if (w <= 0 || h <= 0 || src->Identity().DrawnAtSize()) w = h = 0;
        EditedSize(w, h, frame.Edits);
      }
      FitSize(w, h, options.Width, options.Height, options.Enlarge, w, h);
      sizes.emplace_back(w, h);
    }
    // The run opens each file again when it reaches it.
    for (auto& [path, src] : opened) src->Release();
    if (options.Canvas == TCanvasSize::First) {
      if (!sizes.empty()) std::tie(plannedW, plannedH) = sizes.front();
    } else {
      for (const auto& [w, h] : sizes) plannedW = std::max(plannedW, w), plannedH = std::max(plannedH, h);
    }
    for (const auto& [w, h] : sizes)
      if (w > 0 && (w < plannedW || h < plannedH)) uncovered = true;
  }

  // The first picture the run writes fixes the canvas (a Largest one at least
  // as planned); a later picture larger than a Largest canvas grows it.
  void FixCanvas(const TCreationOptions& options, int w, int h) {
    if (canvasW == 0) {
      const bool first = options.Canvas == TCanvasSize::First;
      canvasW = first ? w : std::max(plannedW, w);
      canvasH = first ? h : std::max(plannedH, h);
    } else if (options.Canvas == TCanvasSize::Largest && !fixedCanvas) {
      canvasW = std::max(canvasW, w);
      canvasH = std::max(canvasH, h);
    }
    if (w < canvasW || h < canvasH) uncovered = true;
  }

  // Puts a picture as the run writes it on the canvas (the planned one before
  // the first frame fixed it).
  void Place(TIEBitmap& bmp, const TCreationOptions& options) const {
    const int W = canvasW > 0 ? canvasW : plannedW, H = canvasW > 0 ? canvasH : plannedH;
    if (W <= 0 || H <= 0) return;
    int x = 0, y = 0;
    PlaceOf(options.Align, bmp.Width(), bmp.Height(), W, H, x, y);
    PlaceOnCanvas(bmp, W, H, x, y);
  }

  // The run of an output other than GIF: every frame read, fitted, placed on
  // the canvas and handed to the kind's writer with its delay in milliseconds;
  // the first frame read opens the writer (and creates the file).
  std::unique_ptr<TIEAnimationWriter> animWriter;
  void RunOther(std::vector<TFrameEntry>& frames, TCreationOptions& options, const TIEAnimationOutput& kind,
                const std::string& ext, TCreationRun& run, TCreationResult& result) {
    fixedCanvas = true;
    TIEAnimationChoices choices;
    choices.LoopCount = options.LoopCount;
    choices.Quality = options.OutputQuality;
    choices.CommentLines = options.CommentLines;
    std::atomic<bool> aborting{false};
    TIEFailureInfo failure;
    TProgressRec progress;
    progress.Aborting = &aborting;
    progress.Failure = &failure;
    const auto writeError = [&](const std::string& where, const std::string& why) {
      result.Status = TCreationStatus::WriteError;
      result.Error = where + result.OutputFile + ": " + (failure.Text().empty() ? why : failure.Text());
    };
    const int count = int(frames.size());
    std::vector<uint8_t> rgba;
    for (int i = 0; i < count; ++i) {
      TFrameEntry& frame = frames[size_t(i)];
      const std::string where = "frame " + std::to_string(i + 1) + ": ";
      std::string path, editWhy;
      int ms = 0;
      bool readable = false;
      try {
        path = SourceTagPath(frame.SourceTag);
        if (frame.DelayText.empty()) frame.DelayText = std::to_string(options.DelayBoxMs);
        if (!ParseDelayText(frame.DelayText, ms) || ms < 0) {
          result.FrameErrors.push_back(where + "delay '" + frame.DelayText + "' is not a number");
          ms = options.DelayBoxMs;
        }
        io3.Failure.Clear();
        readable = ReadEditedFrame(io3, frame, editWhy) && !io3.AbortFlag;
      } catch (const std::exception& e) {
        result.Status = TCreationStatus::ReadError;
        result.Error = where + (path.empty() ? frame.SourceTag : path) + ": " + e.what();
        return;
      }
      if (!readable) {
        const std::string why = io3.Failure.Text();
        result.FrameErrors.push_back(!editWhy.empty()
                                         ? where + path + ": " + editWhy
                                         : where + path + ": cannot be read" + (why.empty() ? "" : " (" + why + ")"));
      } else {
        TIEBitmap& picture = *io3.TargetBitmap();
        FitFrame(picture, options.Width, options.Height, options.Enlarge);
        FixCanvas(options, picture.Width(), picture.Height());
        Place(picture, options);
        BitmapToRGBA(picture, rgba);
        try {
          if (!animWriter) {
            animWriter = kind.Format->OpenAnimationWriter(result.OutputFile, ext, canvasW, canvasH, choices, progress);
            if (!animWriter) return writeError(where, "cannot be created");
          }
          if (!animWriter->AddFrame(rgba.data(), ms, progress)) return writeError(where, "cannot be written");
        } catch (const std::exception& e) {
          return writeError(where, e.what());
        }
      }
      ++result.Written;
      if (run.OnFrameDone) run.OnFrameDone(result.Written, count);
      if (run.BreakRequested && run.BreakRequested()) {
        if (result.Written < count) result.Status = TCreationStatus::Broken;
        break;
      }
    }
    // A run broken off still leaves a complete file of the frames so far.
    try {
      if (animWriter && !animWriter->Finish(progress)) writeError("", "cannot be written");
    } catch (const std::exception& e) {
      writeError("", e.what());
    }
    animWriter.reset();
  }

  void Open(const std::string& path) {
    Close();
    source.path = path;
    // A file that cannot be opened is read by name, which says why.
    if (path.empty() || IsURLName(path)) return;
    source.src = sources->Get(path);
    if (source.src->Failure().Reason == TIEFailure::CannotOpen) source.src.reset();
  }

  void Close() {
    if (source.src) source.src->Release();
    source = OpenSource{};
  }

  static bool IsURLName(const std::string& path) {
    std::string head = path.substr(0, 8);
    for (char& c : head) c = char(std::tolower(static_cast<unsigned char>(c)));
    return head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0;
  }
};

TCreationRun::TCreationRun() : d_(std::make_unique<Impl>()) { IEInitialize(); }
TCreationRun::~TCreationRun() = default;

TImageHolder& TCreationRun::ImageHolder1() { return d_->holder1; }
TImageHolder& TCreationRun::ImageHolder2() { return d_->holder2; }
TImageHolder& TCreationRun::ImageHolder3() { return d_->holder3; }
TImageIO& TCreationRun::ImageIO1() { return d_->io1; }
TImageIO& TCreationRun::ImageIO2() { return d_->io2; }
TImageIO& TCreationRun::ImageIO3() { return d_->io3; }

void TCreationRun::Reset() {
  for (TImageHolder* h : {&d_->holder1, &d_->holder2, &d_->holder3}) {
    h->ClearImage();
    h->EmptyImage();
    TIOParamsVals& r = h->ParamRecord();
    r.FileName.clear();
    r.ClearMetadata();
    r.ResetToDefaults();
  }
  for (TImageIO* io : {&d_->io1, &d_->io2, &d_->io3}) io->ParamRecord().ResetToDefaults();
}

TCreationResult TCreationRun::Run(std::vector<TFrameEntry>& frames, TCreationOptions& options) {
  TCreationResult result;
  // Sources stay open for one run only: a file changed between runs is read anew.
  struct CloseSource {
    Impl& d;
    ~CloseSource() {
      d.Close();
      d.ownSources = TIESourceSet{};
      d.animWriter.reset();
      // A run that stopped early still leaves a file that ends properly.
      try {
        d.FinishAnimation();
      } catch (const std::exception&) {
        d.anim = Impl::Animation{};
      }
    }
  } closeSource{*d_};
  d_->sharedLimit = -1;
  d_->sources = Sources ? Sources : &d_->ownSources;
  std::string folder = options.OutputFolder;
  if (!FolderExists(folder)) {
    result.Status = TCreationStatus::FolderMissing;
    return result;
  }
  if (folder.back() != '/') folder += '/';

  for (std::string& line : options.CommentLines)
    if (line.empty()) line = " ";
  for (TImageHolder* h : {&d_->holder1, &d_->holder2, &d_->holder3}) {
    h->ClearImage();
    h->EmptyImage();
  }
  std::string ext = options.OutputType.empty() ? std::string(".gif") : options.OutputType;
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (ext[0] != '.') ext = "." + ext;
  const TIEAnimationOutput* kind = IEAnimationOutputOf(ext);
  if (!kind) {
    result.Status = TCreationStatus::WriteError;
    result.Error = "no animation is written as '" + options.OutputType + "'";
    return result;
  }
  result.OutputFile = !options.OutputFile.empty() ? options.OutputFile
                      : kind->IsGIF()             ? folder + options.OutputName + ".GIF"
                                                  : folder + options.OutputName + ext;
  const int action = std::clamp(options.Action, 0, 3);

  if (frames.empty()) {
    result.Status = TCreationStatus::NoFrames;
    return result;
  }
  if (options.OutputName.empty()) {
    result.Status = TCreationStatus::NoName;
    return result;
  }

  d_->PlanCanvas(frames, options);
  if (!kind->IsGIF()) {
    d_->RunOther(frames, options, *kind, ext, *this, result);
    return result;
  }
  const int count = int(frames.size());
  const int bits = std::clamp(options.BitsPerSample, 1, 8);
  const int samples = std::clamp(options.SamplesPerPixel, 1, 3);
  std::vector<TIEColorTriple> shared;
  if (options.AutoAxes != 0) shared = d_->ChooseSettings(frames, options, result);
  if (options.GlobalPalette && shared.empty()) shared = d_->SharedPalette(frames, options);
  const size_t inFlight = size_t(std::max(2u, std::thread::hardware_concurrency()));
  // Frames in the output so far: the index the next one is inserted at. A frame
  // that could not be read or written is not in the file, so it does not count.
  int inFile = 0;
  for (int i = 0; i < count; ++i) {
    TFrameEntry& frame = frames[size_t(i)];
    const std::string where = "frame " + std::to_string(i + 1) + ": ";
    TImageIO& reader = i == 0 ? d_->io1 : d_->io3;
    std::string path;
    int delay = 0;
    bool readable = false;
    std::string editWhy;
    try {
      path = SourceTagPath(frame.SourceTag);
      if (frame.DelayText.empty()) frame.DelayText = std::to_string(options.DelayBoxMs);
      int ms = 0;
      if (!ParseDelayText(frame.DelayText, ms)) {
        result.FrameErrors.push_back(where + "delay '" + frame.DelayText + "' is not a number");
        ms = options.DelayBoxMs;
      }
      // The file stores hundredths of a second in 16 bits.
      delay = std::clamp(ms / 10, 0, 65535);

      reader.Failure.Clear();
      readable = d_->ReadEditedFrame(reader, frame, editWhy) && !reader.AbortFlag;
    } catch (const std::exception& e) {
      result.Status = TCreationStatus::ReadError;
      result.Error = where + (path.empty() ? frame.SourceTag : path) + ": " + e.what();
      return result;
    }
    if (!readable) {
      // What the holder kept is not this frame's picture: the frame is left out.
      const std::string why = reader.Failure.Text();
      const std::string line = !editWhy.empty()
                                   ? where + path + ": " + editWhy
                                   : where + path + ": cannot be read" + (why.empty() ? "" : " (" + why + ")");
      if (options.Optimize) {
        auto job = std::make_shared<Impl::FrameJob>();
        job->error = line;
        d_->QueueFrame(std::move(job), false);
      } else {
        result.FrameErrors.push_back(line);
      }
    } else {
      // The first frame that reaches the file creates it; until one has, nothing is
      // inserted, so a run never adds its frames to what the output held before.
      // A failing insertion is noted and the run goes on: the file keeps the frames
      // written before, and later frames may still succeed.
      const bool creates = inFile == 0;
      TImageIO& writer = i == 0 ? d_->io1 : d_->io2;
      TIOParamsVals& w = writer.ParamRecord();
      if (!options.AutoBits) {
        w.BitsPerSample = bits;
        w.SamplesPerPixel = samples;
      } else if (i > 0) {
        w.BitsPerSample = d_->io3.ParamRecord().BitsPerSample;
        w.SamplesPerPixel = d_->io3.ParamRecord().SamplesPerPixel;
      }
      NewFrameGeometry(w);
      TIEBitmap& picture = *writer.TargetBitmap();
      FitFrame(picture, options.Width, options.Height, options.Enlarge);
      d_->FixCanvas(options, picture.Width(), picture.Height());
      d_->Place(picture, options);
      // Whole frames are cleared after their showing: where a later one leaves
      // the canvas uncovered, a decoder clears to transparent only when the
      // frame names a transparent entry.
      w.GIF_NameTransparent = !options.Optimize && d_->uncovered;
      // Keeping close pixels needs a free entry for the transparent index, and so
      // do the unchanged pixels of frame differences under a cap, which counts that
      // entry (a table of at most 16 entries for a cap of 16), down to two colours.
      const bool lossy = options.Optimize && options.Lossy >= 0;
      if (options.Optimize && options.MaxColors > 0 && options.MaxColors <= 256)
        w.GIF_MaxColors = std::max(2, std::min(options.MaxColors - 1, 255));
      else w.GIF_MaxColors = lossy ? 255 : options.MaxColors;
      w.GIF_RefinePasses = options.RefinePasses;
      w.GIF_Dither = options.Dither;
      w.GIF_FixedPalette = shared;
      // A frame read at a small depth (a GIF's four-colour table) still maps to the
      // whole shared palette, not to its first entries.
      if (!shared.empty()) w.BitsPerSample = std::max(w.BitsPerSample, GIFSharedPaletteBits(shared.size()));
      w.GIF_FrameDelay = delay;
      w.GIF_Action = uint8_t(action);
      std::string failed;
      try {
        if (options.Optimize) {
          auto job = std::make_shared<Impl::FrameJob>();
          job->where = where;
          job->delayCs = delay;
          job->bitmap.CopyFrom(*writer.TargetBitmap());
          job->params.CopyParamsFrom(w);
          d_->QueueFrame(std::move(job), lossy);
        } else if (creates) {
          w.GIF_CommentLines = options.CommentLines;
          writer.SaveGIFFile(result.OutputFile);
          if (writer.AbortFlag) failed = "cannot be written";
          // The logical screen starts at the first frame's size each run and grows
          // with every frame inserted.
          TIOParamsVals& screen = d_->io2.ParamRecord();
          screen.GIF_ScreenWidth = writer.TargetBitmap()->Width();
          screen.GIF_ScreenHeight = writer.TargetBitmap()->Height();
        } else {
          w.GIF_FrameIndex = inFile;
          writer.InsertGIFFrame(result.OutputFile);
          if (writer.AbortFlag) failed = "cannot be inserted";
        }
      } catch (const std::exception& e) {
        if (creates) {
          // The output cannot be created: no later frame can be written either.
          result.Status = TCreationStatus::WriteError;
          result.Error = where + result.OutputFile + ": " + e.what();
          return result;
        }
        failed = e.what();
      }
      if (!failed.empty() && options.StopAtWriteFailure) {
        result.Status = TCreationStatus::WriteError;
        const std::string why = writer.Failure.Text();
        result.Error = where + result.OutputFile + ": " + (why.empty() ? failed : why);
        return result;
      }
      if (failed.empty()) ++inFile;
      else result.FrameErrors.push_back(where + failed);
    }
    ++result.Written;
    // A few frames in flight: one being reduced per core, the next one being read.
    while (d_->anim.queue.size() > inFlight) {
      const std::string fatal = d_->WriteQueued(options, shared, result.OutputFile, result);
      if (!fatal.empty()) {
        result.Status = TCreationStatus::WriteError;
        result.Error = fatal;
        return result;
      }
    }

    if (OnFrameDone) OnFrameDone(result.Written, count);
    if (BreakRequested && BreakRequested()) {
      if (result.Written < count) result.Status = TCreationStatus::Broken;
      break;
    }
  }
  while (!d_->anim.queue.empty()) {
    const std::string fatal = d_->WriteQueued(options, shared, result.OutputFile, result);
    if (!fatal.empty()) {
      result.Status = TCreationStatus::WriteError;
      result.Error = fatal;
      return result;
    }
  }
  try {
    d_->FinishAnimation();
  } catch (const std::exception& e) {
    result.Status = TCreationStatus::WriteError;
    result.Error = result.OutputFile + ": " + e.what();
  }
  return result;
}

}  // namespace tavrelo
