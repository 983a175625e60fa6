// SPDX-License-Identifier: GPL-3.0-or-later
// Files into the strip: Add file(s) and its dialog, files named at start-up, and
// drops of files, folders and web addresses (fetched and kept in a folder of
// their own).
#include "app/main_window.h"

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTimer>
#include <QToolButton>
#include <numeric>

#include "app/application.h"
#include "app/frame_history.h"
#include "dialogs/open_image_dialog.h"
#include "formats/format_list.h"
#include "formats/format_plugin.h"
#include "image/stream.h"
#include "io/image_io.h"
#include "io/image_source.h"
#include "io/url_fetch.h"
#include "mview/frame_list.h"
#include "mview/multi_image_io.h"
#include "views/thumb_view.h"

namespace tavrelo {

namespace {

const char* const kFilter =
    "Вся графика|*.tif;*.tiff;*.fax;*.g3n;*.g3f;*.gif;*.jpg;*.jpeg;*.jpe;*.pcx;*.bmp;*.dib;*.rle;*.ico;*.cur;"
    "*.png;*.wmf;*.emf;*.tga;*.targa;*.vda;*.icb;*.vst;*.pix;*.pxm;*.ppm;*.pgm;*.pbm;*.wbmp;*.jp2;*.j2k;*.jpc;"
    "*.j2c;;*.avi"
    "|TIFF Bitmap (TIF;TIFF;FAX;G3N;G3F)|*.tif;*.tiff;*.fax;*.g3n;*.g3f"
    "|CompuServe Bitmap (GIF)|*.gif"
    "|JPEG Bitmap (JPG;JPEG;JPE)|*.jpg;*.jpeg;*.jpe"
    "|PaintBrush (PCX)|*.pcx"
    "|Windows Bitmap (BMP;DIB;RLE)|*.bmp;*.dib;*.rle"
    "|Windows Icon (ICO)|*.ico"
    "|Windows Cursor (CUR)|*.cur"
    "|Portable Network Graphics (PNG)|*.png"
    "|Windows Metafile (WMF)|*.wmf"
    "|Enhanced Windows Metafile (EMF)|*.emf"
    "|Targa Bitmap (TGA;TARGA;VDA;ICB;VST;PIX)|*.tga;*.targa;*.vda;*.icb;*.vst;*.pix"
    "|Portable Pixmap, GrayMap, BitMap (PXM;PPM;PGM;PBM)|*.pxm;*.ppm;*.pgm;*.pbm"
    "|Wireless Bitmap (WBMP)|*.wbmp"
    "|JPEG2000 (JP2)|*.jp2"
    "|JPEG2000 Code Stream (J2K;JPC;J2C)|*.j2k;*.jpc;*.j2c"
    "|all files(.)|*.*";

// Open-dialog patterns of a descriptor's extensions, "*.tif;*.tiff".
QStringList PatternsOf(const TIEFormatDescriptor& d) {
  QStringList out;
  for (const char* list : {d.Suffixes, d.MoreSuffixes})
    for (const QString& sfx : QString::fromUtf8(list).split(';', Qt::SkipEmptyParts)) out << "*." + sfx.toLower();
  return out;
}

// The window's filter with every extension the formats read: one missing from it
// joins the first entry and the entry of its format (an entry of its own when its
// format has none), and the video files, AVI among them, have one "Video" entry
// before "all files".
QString WithEveryFormat(const QString& fixed) {
  QStringList parts = fixed.split('|');
  if (parts.size() < 2) return fixed;
  int allFiles = int(parts.size());
  for (int k = 0; k + 1 < parts.size(); k += 2)
    if (parts[k].startsWith("all files")) allFiles = k;
  const auto has = [](const QString& patterns, const QString& p) { return patterns.split(';').contains(p); };
  const auto addTo = [&](int k, const QStringList& patterns) {
    for (const QString& p : patterns)
      if (!has(parts[k], p)) parts[k] += ';' + p;
  };
  QStringList own, video, videoSuffixes;
  for (const TIEFormatDescriptor* d : IEBuiltinFormats()) {
    if (!d->Read && !d->OpenSequence) continue;
    const QStringList patterns = PatternsOf(*d);
    if (patterns.isEmpty()) continue;
    addTo(1, patterns);
    if (d->IsVideo) {
      for (const QString& p : patterns)
        if (!video.contains(p)) video << p, videoSuffixes << p.mid(2).toUpper();
      continue;
    }
    int entry = -1;
    for (int k = 3; k < allFiles && entry < 0; k += 2)
      for (const QString& p : patterns)
        if (has(parts[k], p)) entry = k;
    if (entry >= 0) addTo(entry, patterns);
    else
      own << QStringLiteral("%1 (%2)").arg(QString::fromUtf8(d->Title), QString::fromUtf8(d->Suffixes))
          << patterns.join(';');
  }
  if (!video.isEmpty()) own << QStringLiteral("Video (%1)").arg(videoSuffixes.join(';')) << video.join(';');
  for (int k = 0; k < own.size(); ++k) parts.insert(allFiles + k, own[k]);
  return parts.join('|');
}

// Files of a dropped folder that are pictures or videos this program reads.
bool IsPicture(const QString& path) { return IEIdentifyFile(path.toStdString()).Known(); }

}  // namespace

void TForm1::BuildOpenDialog() {
  OpenImageDialog1 = new TOpenImageDialog(this);
  OpenImageDialog1->setObjectName("OpenImageDialog1");
  OpenImageDialog1->Title = "Add file(s)";
  OpenImageDialog1->AutoSetFilter = false;
  OpenImageDialog1->Filter = WithEveryFormat(QString::fromUtf8(kFilter));
  OpenImageDialog1->FilterIndex = 1;
  OpenImageDialog1->Options =
      ofHideReadOnly | ofAllowMultiSelect | ofPathMustExist | ofFileMustExist | ofEnableSizing | ofForceShowHidden;
  OpenImageDialog1->ShowPlacesBar = false;
  OpenImageDialog1->PreviewBorderStyle = iepsCropped;
  OpenImageDialog1->ZoomFilter = rfBell;
}

// ---------------------------------------------------------------------------
// Add file(s)

void TForm1::SpeedButton1Click() {
  OpenImageDialog1->AlwaysAnimate = false;
  if (OpenImageDialog1->Execute() && !OpenImageDialog1->Files().isEmpty()) {
    const QStringList files = OpenImageDialog1->Files();
    QCoreApplication::processEvents();
    AddFiles(files);
    return;
  }
  ProgressBar1->setValue(0);
  ThumbView1->Relayout();
}

void TForm1::AddFiles(const QStringList& files) {
  const std::vector<uint64_t> before = FrameSerials(*ThumbView1);
  AddFileList(files, {});
  History->Added(before);
}

// `failures` brings problems found before the files were read (dropped addresses
// that could not be fetched): they are named in the same message.
void TForm1::AddFileList(const QStringList& files, QStringList failures) {
  if (!files.isEmpty()) {
    ThumbView1->setEnabled(false);
    ProgressBar1->setMaximum(10 * files.size());
    SetCommands({TCommand::Create, TCommand::Clear, TCommand::Play, TCommand::Stop}, false);
    // A second Add from inside this one (through the processed events) would
    // interleave two files' frames: keep Add off until this one is done.
    SetCommands({TCommand::AddFiles}, false);
    History->Blocked = true;
    UpdateHistoryCommands();
    // A long clip takes a while: Break stops the file being read (its frames so
    // far stay) and the files after it, Clear does the same and then empties the
    // strip. Both take effect between two frames.
    adding_ = true;
    stopAdding_ = false;
    clearAfterAdd_ = false;
    SetCommands({TCommand::Break, TCommand::Clear}, true);
    int fileNo = 0;
    bool partly = false;  // some file gave only part of its images
    MultiImageIO1->OnProgress = [this, &fileNo](void*, int percent) {
      ProgressBar1->setValue(std::min(ProgressBar1->maximum(), 10 * fileNo + percent / 10));
      SetCounter(ThumbView1->CountImages());
      QCoreApplication::processEvents();
      if (stopAdding_) MultiImageIO1->AbortRequested = true;
    };

    // Every file is tried; those that cannot be read are named together at the end.
    for (const QString& f : files) {
      if (stopAdding_) break;
      try {
        const int added = AddFileFrames(*MultiImageIO1, f.toStdString(), [this](int k) {
          SetCounter(k + 1);
          QCoreApplication::processEvents();
        });
        const QString missing = QString::fromStdString(MultiImageIO1->MissingText());
        // A file of many images keeps the ones it could give; the rest are named.
        if (!missing.isEmpty() && MultiImageIO1->Listed > 1 && added > 0) {
          failures << f + ": " + missing + "; " + QString::number(added) + " of its " +
                          QString::number(MultiImageIO1->Listed) + " images are added";
          partly = true;
        } else if (!missing.isEmpty()) failures << f + ": cannot be read (" + missing + ")";
      } catch (const std::exception& e) {
        const QString what = QString::fromUtf8(e.what());
        failures << (what.contains(f) ? what : f + ": " + what);
      }
      QCoreApplication::processEvents();
      ++fileNo;
      ProgressBar1->setValue(std::min(ProgressBar1->maximum(), 10 * fileNo));
    }
    MultiImageIO1->OnProgress = nullptr;
    adding_ = false;
    SetCommands({TCommand::Break, TCommand::Clear}, false);
    // After an error the window comes back as after a normal end, with what was added.
    if (failures.isEmpty() || ThumbView1->CountImages() > 0) EnableButton_True();
    // Add selected the former last frame only to place the new frames behind it: the
    // user chose nothing, so Remove and Set for selected must not act on it.
    ThumbView1->DropSelection();
    SetSelectedOnly(false);
    SetCounter(ThumbView1->CountImages());
    ThumbView1->setEnabled(true);
    SetCommands({TCommand::AddFiles}, true);
    History->Blocked = false;
    UpdateHistoryCommands();
    if (clearAfterAdd_) {
      clearAfterAdd_ = false;
      bClearClick();
    }
    if (!failures.isEmpty()) {
      ProgressBar1->setValue(0);
      ThumbView1->Relayout();
      ReportError((partly                 ? QStringLiteral("Not every image can be read:\n\n")
                   : failures.size() == 1 ? QStringLiteral("This file cannot be read:\n\n")
                                          : QStringLiteral("These files cannot be read:\n\n")) +
                  failures.join('\n'));
      return;
    }
  } else if (!failures.isEmpty()) {
    ReportError((failures.size() == 1 ? QStringLiteral("This file cannot be read:\n\n")
                                      : QStringLiteral("These files cannot be read:\n\n")) +
                failures.join('\n'));
  }
  ProgressBar1->setValue(0);
  ThumbView1->Relayout();
}

// ---------------------------------------------------------------------------
// drops

void TForm1::dragEnterEvent(QDragEnterEvent* e) {
  if (e->mimeData()->hasUrls() && SpeedButton1->isEnabled()) e->acceptProposedAction();
}

void TForm1::dragMoveEvent(QDragMoveEvent* e) {
  if (e->mimeData()->hasUrls() && SpeedButton1->isEnabled()) e->acceptProposedAction();
}

void TForm1::dropEvent(QDropEvent* e) {
  if (!e->mimeData()->hasUrls()) return;
  e->acceptProposedAction();
  const QList<QUrl> urls = e->mimeData()->urls();
  QTimer::singleShot(0, this, [this, urls] { AddDropped(urls, -1); });
}

QString TForm1::DownloadFolder() const {
  return QStandardPaths::writableLocation(QStandardPaths::CacheLocation) + "/dropped";
}

QStringList TForm1::ExpandDropped(const QList<QUrl>& urls, QStringList& failures) {
  QStringList files;
  for (const QUrl& url : urls) {
    if (url.isLocalFile()) {
      const QString path = url.toLocalFile();
      const QFileInfo fi(path);
      if (fi.isDir()) {
        // A folder gives its pictures in name order (subfolders are not entered).
        QDir dir(path);
        dir.setSorting(QDir::Name | QDir::IgnoreCase);
        for (const QFileInfo& f : dir.entryInfoList(QDir::Files | QDir::Hidden))
          if (IsPicture(f.absoluteFilePath())) files << f.absoluteFilePath();
      } else if (const TIEIdentity id = IEIdentifyFile(path.toStdString()); fi.isFile() && !id.Known()) {
        // A file that is no picture (notes.txt) is left out, not shown as a "?" frame.
        failures << path + ": not added (" + QString::fromStdString(id.Why.Text()) + ")";
      } else {
        files << path;
      }
    } else if (url.scheme() == "http" || url.scheme() == "https") {
      QString error;
      const QString local = FetchPicture(url, error);
      if (local.isEmpty()) failures << url.toString() + ": " + error;
      else files << local;
    } else {
      failures << url.toString() + ": only files, folders and http(s) addresses can be added";
    }
  }
  return files;
}

QString TForm1::FetchPicture(const QUrl& url, QString& error) {
  TIEMemoryStream body;
  TIEFailureInfo why;
  if (!IEFetchURL(url.toString(QUrl::FullyEncoded).toStdString(), {}, body, why)) {
    error = "cannot be read (" + QString::fromStdString(why.Text()) + ")";
    return {};
  }
  // What the body is decides the extension it is kept under (the address's own
  // extension only where the content leaves the choice open).
  body.SetPosition(0);
  const TIEIdentity id = IEIdentify(body, url.path().toStdString());
  if (!id.Known()) {
    error = "cannot be read (" + QString::fromStdString(id.Why.Text()) + ")";
    return {};
  }
  // Kept as fetched, every frame of it, under the address's own name: the
  // frames' source is that file.
  QString base = QFileInfo(url.path()).completeBaseName();
  base.replace(QRegularExpression("[^A-Za-z0-9._-]"), "_");
  if (base.isEmpty()) base = "picture";
  const QString folder = DownloadFolder();
  QDir().mkpath(folder);
  const QString ext = QString::fromStdString(id.Suffix());
  QString path = folder + '/' + base + ext;
  for (int k = 2; QFileInfo::exists(path); ++k) path = folder + '/' + base + '-' + QString::number(k) + ext;
  try {
    WriteWholeFile(path.toStdString(), body.Data().data(), body.Data().size());
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
    return {};
  }
  return path;
}

void TForm1::AddDropped(const QList<QUrl>& urls, int at) {
  // While frames are being added or written the list stays as it is.
  if (!SpeedButton1->isEnabled() || converting_) return;
  QStringList failures;
  const QStringList files = ExpandDropped(urls, failures);
  const std::vector<uint64_t> serials = FrameSerials(*ThumbView1);
  const int before = ThumbView1->CountImages();
  AddFileList(files, failures);
  const int after = ThumbView1->CountImages();
  if (at < 0 || at >= before || after == before) {
    History->Added(serials);
    return;
  }
  // The new frames stand at the end: move them to the drop point.
  std::vector<int> order(static_cast<size_t>(at));
  std::iota(order.begin(), order.end(), 0);
  for (int i = before; i < after; ++i) order.push_back(i);
  for (int i = at; i < before; ++i) order.push_back(i);
  ApplyOrder(order);
  ThumbView1->DropSelection();
  SetSelectedOnly(false);
  History->Added(serials);
}

}  // namespace tavrelo
