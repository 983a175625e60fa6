// SPDX-License-Identifier: GPL-3.0-or-later
// The Create command: the replace question, the creation run with its progress
// and Break, the rewrite for the output options, and the report of what was
// written (status line, messages, the written file played or shown).
#include "app/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>
#include <QUndoStack>
#include <algorithm>

#include "app/application.h"
#include "app/frame_history.h"
#include "app/result_window.h"
#include "dialogs/path_edit.h"
#include "formats/format_list.h"
#include "gif/gif_reader.h"
#include "io/image_source.h"
#include "mview/creation_run.h"
#include "mview/frame_list.h"
#include "mview/gif_rewrite.h"
#include "mview/multi_image_io.h"
#include "views/thumb_view.h"

namespace tavrelo {

// ---------------------------------------------------------------------------
// creation run

void TForm1::bConvertClick() {
  if (converting_) return;
  const QString folder = PathEdit1->Path();
  if (!FolderExists(folder.toStdString())) {
    QMessageBox box(QMessageBox::Warning, "Tavrelo", "Directory not found!", QMessageBox::Ok, this);
    box.setObjectName("DirectoryNotFound");
    box.exec();
    return;
  }
  // An existing file is written over only when the user says so.
  const QString target = folder + Edit1->text() + OutputExtension();
  if (AskBeforeReplacing && ThumbView1->CountImages() > 0 && !Edit1->text().isEmpty() && QFileInfo(target).isFile()) {
    const QString text = QStringLiteral("%1 already exists in %2.\nDo you want to replace it?")
                             .arg(QFileInfo(target).fileName(), folder);
    if (!Confirm("ReplaceFile", text, "Replace", &AskBeforeReplacing)) return;
  }
  SaveSettings();
  ConverToGIFformat();
}

void TForm1::ConverToGIFformat() {
  // Empty memo lines would vanish from the comment: they become one space, and
  // the memo shows what is written.
  QStringList lines = MemoLines();
  bool changed = false;
  for (QString& l : lines) {
    if (l.isEmpty()) {
      l = " ";
      changed = true;
    }
  }
  if (changed) Memo1->setPlainText(lines.join('\n'));

  EnableButton_False();
  const int action = GifActBox->currentIndex();
  const int count = ThumbView1->CountImages();
  ProgressBar2->setValue(0);
  ProgressBar2->setMaximum(std::max(1, 10 * count));
  if (count == 0) return;
  if (Edit1->text().isEmpty() || PathEdit1->Path().isEmpty()) {
    EnableButton_True();
    return;
  }

  SetCommands({TCommand::Break}, true);
  Tag = 0;
  converting_ = true;
  // The file may be written over: the result window lets go of it.
  if (ResultWindow) ResultWindow->Release();
  SetListCommandsBlocked(true);

  TCreationOptions options;
  options.OutputFolder = PathEdit1->Path().toStdString();
  options.OutputName = Edit1->text().toStdString();
  if (!OutputIsGIF()) options.OutputType = OutputTypeBox->currentData().toString().toStdString();
  options.Action = std::max(0, action);
  options.AutoBits = AutoBits->isChecked();
  options.BitsPerSample = TrackBar1->value();
  options.SamplesPerPixel = TrackBar2->value();
  options.DelayBoxMs = DelayBoxValue();
  for (const QString& l : lines) options.CommentLines.push_back(l.toStdString());
  OutputOptions.ApplyTo(options);

  std::vector<TFrameEntry> frames = CollectFrames(*MultiImageIO1);
  AddCaption(frames);
  Creation->OnFrameDone = [this, &frames](int done, int) {
    // The frame just handled shows the delay it was written with.
    const int i = done - 1;
    if (i >= 0 && i < int(frames.size()) && i < ThumbView1->CountImages()) {
      TIEMText* info = ThumbView1->InfoCaptionOf(i);
      if (info->Text() != frames[i].DelayText) {
        info->AssignText(frames[i].DelayText);
        ThumbView1->RepaintImage(i);
      }
    }
    ProgressBar2->setFormat(QStringLiteral("frame %1 of %2").arg(done).arg(frames.size()));
    ProgressBar2->setTextVisible(true);
    ProgressBar2->setValue(std::min(ProgressBar2->maximum(), ProgressBar2->value() + 10));
    QCoreApplication::processEvents();
  };
  Creation->BreakRequested = [this] { return Tag == 1; };

  TCreationResult result;
  QString error;
  try {
    result = Creation->Run(frames, options);
  } catch (const std::exception& e) {
    error = QString::fromUtf8(e.what());
  }
  Creation->OnFrameDone = nullptr;
  Creation->BreakRequested = nullptr;
  ProgressBar2->setTextVisible(false);
  converting_ = false;
  SetListCommandsBlocked(false);
  if (closingDuringRun_) {
    // The window closed during the run: a file that holds only part of the strip
    // is not left under the name the user chose.
    closingDuringRun_ = false;
    if (result.Status != TCreationStatus::Done && !result.OutputFile.empty())
      QFile::remove(QString::fromStdString(result.OutputFile));
    ProgressBar2->setValue(0);
    EnableButton_True();
    SetCommands({TCommand::Break}, false);
    return;
  }
  if ((result.Status == TCreationStatus::ReadError || result.Status == TCreationStatus::WriteError) && error.isEmpty())
    error = QString::fromStdString(result.Error);
  // Frame differences and another loop count: a rewrite of the finished file,
  // which stays as the run wrote it when the rewrite cannot be made.
  QString rewriteProblem;
  if (error.isEmpty() && OutputIsGIF() && OutputOptions.NeedsRewrite() &&
      (result.Status == TCreationStatus::Done || result.Status == TCreationStatus::Broken)) {
    const TGIFRewriteResult rw = RewriteGIFFile(result.OutputFile, OutputOptions.Anim());
    if (!rw.Replaced && OutputOptions.LoopCount != 0)
      rewriteProblem = QString::fromStdString(result.OutputFile) +
                       " was written looping for ever: its loop count cannot be set (" +
                       QString::fromStdString(rw.Why) + ")";
  }
  // Frames left out and the error that ended the run, in one message.
  QStringList problems;
  for (const std::string& line : result.FrameErrors) problems << QString::fromStdString(line);
  if (!error.isEmpty()) problems << error;

  ProgressBar2->setValue(0);
  EnableButton_True();
  SetCommands({TCommand::Break}, false);
  ReportResult(result, count);
  if (!problems.isEmpty()) {
    const QString file = QString::fromStdString(result.OutputFile);
    const QString head =
        !error.isEmpty() ? "Creating " + file + " stopped:" : file + " was written without these frames:";
    ReportError(head + "\n\n" + problems.join('\n'));
    return;
  }
  if (!rewriteProblem.isEmpty()) {
    ReportError(rewriteProblem);
    return;
  }
  // Every frame is in the file: closing no longer asks about them.
  if (result.Status == TCreationStatus::Done) History->Stack().setClean();
  // The sound says the file holds every frame (up to Break).
  QApplication::beep();
  emit SoundPlayed();
}

// ---------------------------------------------------------------------------
// the written file

void TForm1::ReportResult(const TCreationResult& result, int count) {
  const QString file = QString::fromStdString(result.OutputFile);
  const QFileInfo info(file);
  const bool written = !file.isEmpty() && info.isFile();
  resultFile_ = written ? info.absoluteFilePath() : QString();
  SetCommands({TCommand::ViewResult, TCommand::ShowResult}, written);
  if (!written) {
    SetStatus(file.isEmpty() ? "Nothing written" : "Nothing written: ", file);
    return;
  }
  // What the file holds, counted in the file itself.
  int frames = 0;
  if (OutputIsGIF()) {
    frames = CountGIFFrames(file.toStdString());
  } else if (const auto source = TIESource::Open(file.toStdString()); source && source->Ok()) {
    frames = source->Count();
  }
  const QString size = QLocale::c().formattedDataSize(info.size(), 1, QLocale::DataSizeTraditionalFormat);
  QString lead;
  if (result.Broken()) lead = QStringLiteral("Stopped after %1 of %2 frames, ").arg(frames).arg(count);
  else if (frames != count) lead = QStringLiteral("%1 of %2 frames, ").arg(frames).arg(count);
  else lead = frames == 1 ? QStringLiteral("1 frame, ") : QStringLiteral("%1 frames, ").arg(frames);
  SetStatus(lead + size + ", ", resultFile_);
  // An open result window follows the file it shows.
  if (ResultWindow && ResultWindow->isVisible()) ResultWindow->Open(resultFile_);
}

void TForm1::SetStatus(const QString& lead, const QString& path) {
  statusLead_ = lead;
  statusPath_ = path;
  StatusLine->setToolTip(StatusText());
  ElideStatus();
}

void TForm1::ElideStatus() {
  // The path gives way in its middle: the start and the file name stay readable.
  const QFontMetrics fm(StatusLine->font());
  const int room = StatusLine->width() - fm.horizontalAdvance(statusLead_) - 2;
  StatusLine->setText(statusLead_ + fm.elidedText(statusPath_, Qt::ElideMiddle, std::max(room, 0)));
}

bool TForm1::OutputIsGIF() const {
  const TIEAnimationOutput* kind = IEAnimationOutputOf(OutputTypeBox->currentData().toString().toStdString());
  return !kind || kind->IsGIF();
}

QString TForm1::OutputExtension() const {
  return OutputIsGIF() ? QStringLiteral(".GIF") : OutputTypeBox->currentData().toString();
}

void TForm1::ViewResultClick() {
  if (resultFile_.isEmpty()) return;
  // The result window plays GIF; the other kinds play in the desktop's own
  // program for them (a browser or a video player).
  if (!resultFile_.endsWith(".GIF", Qt::CaseInsensitive)) {
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(resultFile_)))
      ReportError("No program to show " + resultFile_ + " was found (xdg-open).");
    return;
  }
  if (!ResultWindow) {
    ResultWindow = new TResultWindow(this);
    ResultWindow->setFont(font());
  }
  ResultWindow->Open(resultFile_);
  // A window opened anew stands over the main window, on its screen; placed again
  // once shown, when its frame is known.
  const bool fresh = !ResultWindow->isVisible();
  if (fresh) ResultWindow->PlaceOver(this);
  ResultWindow->show();
  if (fresh) ResultWindow->PlaceOver(this);
  ResultWindow->raise();
  ResultWindow->activateWindow();
}

void TForm1::OutputOptionsClick() {
  TOutputOptionsDialog dialog(OutputOptions, AskBeforeReplacing, this);
  if (dialog.exec() != QDialog::Accepted) return;
  OutputOptions = dialog.Options();
  AskBeforeReplacing = dialog.AskBeforeReplacing();
  SaveSettings();
}

void TForm1::ShowResultClick() {
  if (resultFile_.isEmpty()) return;
  // The desktop's file manager shows the folder with the file selected; without
  // one on the session bus the folder opens in whatever opens folders.
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (bus.isConnected()) {
    QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                       "org.freedesktop.FileManager1", "ShowItems");
    call << QStringList{QUrl::fromLocalFile(resultFile_).toString()} << QString();
    if (bus.call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage) return;
  }
  const QString folder = QFileInfo(resultFile_).absolutePath();
  if (QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) return;
  QMessageBox box(QMessageBox::Warning, "Tavrelo",
                  QStringLiteral("The folder of %1 cannot be shown: %2, and no program to open folders was "
                                 "found (xdg-open).")
                      .arg(resultFile_, bus.isConnected() ? QStringLiteral("no file manager answers on the session bus")
                                                          : QStringLiteral("there is no session bus")),
                  QMessageBox::Ok, this);
  box.setObjectName("CannotShowFolder");
  box.exec();
}

}  // namespace tavrelo
