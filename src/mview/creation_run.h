// SPDX-License-Identifier: GPL-3.0-or-later
// The GIF creation run: every frame is read again from its source file into a
// hidden holder and written into one animated GIF, the first frame creating the
// file and every further one inserted behind the frames written before.
//
// TCreationRun owns the three holders and three I/O components the run uses and
// keeps them between runs: what a run leaves in their parameter records (for
// instance the logical screen size kept by the inserting component) carries over
// into the next run, until Reset clears them.
//
//   frame 0:      ImageIO1 reads into ImageHolder1, ImageIO1.SaveGIFFile writes
//   frame i > 0:  ImageIO3 reads into ImageHolder2, ImageIO2.InsertGIFFrame writes
//                 (ImageIO2 and ImageIO3 share ImageHolder2's bitmap)
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mview/frame_list.h"

namespace tavrelo {

class TImageHolder;
class TImageIO;
class TIESourceSet;

// The canvas frames of different sizes are placed on: as large as the largest
// frame, or as the first one (larger frames are cut to it).
enum class TCanvasSize { Largest, First };
// Where a frame smaller (or larger) than the canvas goes on it.
enum class TFrameAlign { TopLeft, Centre };

struct TCreationOptions {
  std::string OutputFolder;  // must name an existing folder; a missing final "/" is added
  std::string OutputName;    // file name without extension; ".GIF" is appended
  // When not empty, the file written instead of folder + name + ".GIF" (the folder
  // and name checks still apply to OutputFolder/OutputName). The command-line tool
  // writes to a temporary name here and renames it once the run succeeded.
  std::string OutputFile;
  // The kind of animation written, as an extension (".webp", ".png", ".apng",
  // ".mp4", ".webm"; formats/format_list.h lists them); empty or ".gif": GIF.
  // Other kinds get every frame composed on the canvas with its delay in
  // milliseconds; the GIF choices below (depth, colours, frame differences,
  // search) apply to GIF alone. OutputFile, when empty, ends in the kind's
  // first extension.
  std::string OutputType;
  // Lossy coding at this quality (1-100) for kinds other than GIF; -1 is the
  // kind's default (lossless WebP, the usual quality of a video).
  int OutputQuality = -1;
  int Action = 0;           // GIF_Action of every frame (0..3)
  bool AutoBits = true;     // take bits/samples from each frame as read
  int BitsPerSample = 8;    // 1..8, used when AutoBits is off
  int SamplesPerPixel = 3;  // 1..3, used when AutoBits is off
  int DelayBoxMs = 50;      // fills empty delay texts
  // Comment lines of the first frame. The run replaces empty lines by " " here,
  // so the caller can show the lines as they were written.
  std::vector<std::string> CommentLines;
  // Output choices (all off by default): a cap on the colours of every frame's
  // table (0: as many as the bits allow), k-means passes that refine each quantized
  // table, dithering (0 none, 1 Floyd-Steinberg, 2 ordered), one palette chosen over
  // every frame and shared by all of them, and a box every frame is scaled to fit
  // (Lanczos; one side 0 keeps the aspect from the other, both 0 keeps the size).
  int MaxColors = 0;
  int RefinePasses = 0;
  int Dither = 0;
  bool GlobalPalette = false;
  int Width = 0;
  int Height = 0;
  // With a box: frames smaller than it are enlarged to fit too (else only larger
  // frames are scaled, down).
  bool Enlarge = true;
  // The run writes the animation itself, storing only what changes from frame to
  // frame (the file shows the same frames as without), with a looping extension
  // (0 for ever, N repeats, -1 plays once) and, when Lossy >= 0, close colours
  // within Lossy levels of the source (TGIFAnimOptions::Lossy). Off: every frame
  // is written and inserted as a whole frame.
  bool Optimize = false;
  int LoopCount = 0;
  double Lossy = -1;
  // Settings picked by content (TSearchAxis bits, mview/setting_search): before
  // writing, the run tries candidate settings on a sample of the frames and takes
  // the smallest file whose error stays within the target that Quality (1-100)
  // sets; the picked settings replace GlobalPalette, RefinePasses, Dither and
  // Lossy here. The settings of the axes not searched stay as given. 0: none.
  int AutoAxes = 0;
  int Quality = 90;
  // A frame whose insertion fails ends the run (WriteError) instead of being noted
  // while the run goes on: a full disk or a folder removed fails every later frame
  // the same way.
  bool StopAtWriteFailure = false;
  // Every frame is written as a picture of the canvas's size, the area it does
  // not cover transparent, so that every decoder shows the same picture. The
  // canvas is known before the first frame is written: the sources' layouts give
  // the frames' sizes (a GIF's frames are its composed canvas), scaled as the
  // run scales them; a frame that turns out larger than a Largest canvas grows
  // the screen from there on.
  TCanvasSize Canvas = TCanvasSize::Largest;
  TFrameAlign Align = TFrameAlign::TopLeft;
};

enum class TCreationStatus {
  Done,           // every frame was handled (some may have failed: see FrameErrors)
  Broken,         // BreakRequested answered true; the output holds the frames so far
  FolderMissing,  // the output folder does not exist: nothing done ("Directory not found!")
  NoFrames,       // the list is empty: nothing done
  NoName,         // the output name or folder is empty: nothing done
  ReadError,      // reading a frame raised an error; the run stopped there
  WriteError,     // the output file could not be created; the run stopped there
};

struct TCreationResult {
  TCreationStatus Status = TCreationStatus::Done;
  std::string OutputFile;  // folder + name + ".GIF" (or the kind's extension)
  int Written = 0;         // frames handled, whether their write succeeded or not
  // One line per frame that could not be read or written ("frame 3: <path>: cannot
  // be read (truncated image data)"): the run leaves such a frame out and goes on,
  // but the caller learns about it. The first frame written creates the file.
  std::vector<std::string> FrameErrors;
  std::string Error;  // the error that ended the run (ReadError, WriteError)
  // What the search by content picked, as make's options (empty: the plain
  // settings), with the file size and mean PSNR it expected; Searched is false
  // when no search ran.
  bool Searched = false;
  std::string Settings;
  double ExpectedBytes = 0, ExpectedPsnr = 0;
  bool Broken() const { return Status == TCreationStatus::Broken; }
};

class TCreationRun {
 public:
  TCreationRun();
  ~TCreationRun();
  TCreationRun(const TCreationRun&) = delete;
  TCreationRun& operator=(const TCreationRun&) = delete;

  // Called after every frame with (frames handled, frame count); the window
  // advances its progress bar and processes pending events here.
  std::function<void(int done, int count)> OnFrameDone;
  // Tested after OnFrameDone; true stops the run between two frames.
  std::function<bool()> BreakRequested;
  // The sources of the frames' files, opened by the caller (a command that
  // listed its files already): the run reads through them rather than opening
  // and identifying the files again. Null: the run opens each file once itself.
  TIESourceSet* Sources = nullptr;

  // Runs over `frames` in order. Empty delay texts are set to DelayBoxMs (the
  // caller writes them back into its captions, see StoreDelayTexts); empty
  // comment lines in `options` become " ". Holders are emptied first.
  TCreationResult Run(std::vector<TFrameEntry>& frames, TCreationOptions& options);

  // Empties the three holders and resets every parameter record (Clear of the
  // main window).
  void Reset();

  TImageHolder& ImageHolder1();
  TImageHolder& ImageHolder2();
  TImageHolder& ImageHolder3();
  TImageIO& ImageIO1();  // attached to ImageHolder1
  TImageIO& ImageIO2();  // attached to ImageHolder2
  TImageIO& ImageIO3();  // attached to ImageHolder2

 private:
  struct Impl;
  std::unique_ptr<Impl> d_;
};

// True when path names an existing folder.
bool FolderExists(const std::string& path);

}  // namespace tavrelo
