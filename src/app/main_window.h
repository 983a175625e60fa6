// SPDX-License-Identifier: GPL-3.0-or-later
// The main window: the frame strip, the commands that fill and reorder it, the
// delay and colour settings, and the GIF creation run.
#pragma once

#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <initializer_list>
#include <memory>
#include <vector>

#include "app/output_options.h"
#include "mview/frame_edit.h"

class QAction;
class QCheckBox;
class QComboBox;
class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QSlider;
class QSpinBox;
class QToolButton;

namespace tavrelo {

class TAboutBox;
class TCreationRun;
class TIEBitmap;
struct TFrameEntry;
class TFrameHistory;
class TMultiImageIO;
class TOpenImageDialog;
class TPathEdit;
class TResultWindow;
class TThumbView;
struct TCreationResult;

// The output folder offered until the user chooses one: the Pictures folder,
// or the home folder where there is none; with its final "/".
QString DefaultOutputFolder();

class TForm1 : public QWidget {
  Q_OBJECT
 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  // Adds every image of every file as frames at the end of the strip, as Add
  // file(s) does after its dialog (files passed on the command line, "Open with").
  void AddFiles(const QStringList& files);
  // Adds what was dropped (files, folders in name order, http(s) pictures) so that
  // the new frames stand from index `at` on (-1: at the end).
  void AddDropped(const QList<QUrl>& urls, int at = -1);
  // The frame index a drop at client point (x, y) of the strip inserts at.
  int DropIndexAt(int x, int y) const;
  // The selected frames in strip order (several in the multi-selection mode).
  std::vector<int> SelectedFrames() const;
  // The mark between frames where files dragged over the strip would land
  // (shown only while they are over it).
  QWidget* DropMark() const { return dropMark_; }
  // Folder pictures fetched from dropped addresses are kept in.
  QString DownloadFolder() const;

  // ---- top panel ----
  QFrame* Panel1;
  QToolButton* SpeedButton1;
  QToolButton* sbAbout;
  QProgressBar* ProgressBar1;
  QGroupBox* GroupBox5;
  QCheckBox* AutoBits;
  QLabel* Label2;
  QSlider* TrackBar1;
  QLabel* Label3;
  QSlider* TrackBar2;
  QGroupBox* GroupBox2;
  QSpinBox* SpinEdit1;
  QLabel* Label1;
  QPushButton* bSetDelayOne;
  QPushButton* bSetDelayAll;
  QGroupBox* GroupBox4;
  QLabel* Label8;
  QComboBox* GifVersBox;
  QLabel* Label10;
  QComboBox* GifActBox;
  QLabel* Label13;
  QPlainTextEdit* Memo1;
  // ---- the frame strip ----
  TThumbView* ThumbView1;
  // ---- button panel ----
  QFrame* Panel2;
  QLabel* PanelFrame;
  QToolButton* bRemove;
  QPushButton* bClear;
  // What the last creation run wrote, and the commands that show it.
  QLabel* StatusLine;
  QToolButton* bViewResult;
  QToolButton* bShowResult;
  QCheckBox* CBLoop;
  QToolButton* PlayGifButn;
  QToolButton* StopGifButn;
  // ---- output panel ----
  QFrame* Panel3;
  QLabel* Label12;
  TPathEdit* PathEdit1;
  QLabel* Label11;
  QLineEdit* Edit1;
  // The kind of animation Create writes (GIF first, the default), each item's
  // data its extension.
  QComboBox* OutputTypeBox;
  QProgressBar* ProgressBar2;
  QPushButton* bConvert;
  QPushButton* sbBreak;
  // ---- context menu ----
  QMenu* PopupMenu1;
  QAction* pmAddFiles1;
  QAction* N4;
  QMenu* pmDelay1;
  QAction* pmSetforselectedimage1;
  QAction* pmSetforallimage1;
  QAction* N1;
  QAction* pmPlay1;
  QAction* pmStop1;
  QAction* N2;
  QAction* pmRemove1;
  QAction* pmClear1;
  QAction* pmUndo1;
  QAction* pmRedo1;
  QAction* N3;
  QAction* pmConvert1;
  QAction* pmBreak1;
  QAction* pmOutputOptions1;
  QAction* N6;
  QAction* pmViewResult1;
  QAction* pmShowResult1;
  QAction* N5;
  QAction* pmAbout1;
  QAction* pmQuit1;

  // ---- components without a window ----
  std::unique_ptr<TMultiImageIO> MultiImageIO1;
  // Holds ImageHolder1..3 and ImageIO1..3 and runs the creation.
  std::unique_ptr<TCreationRun> Creation;
  // Undo and redo of the changes to the strip.
  std::unique_ptr<TFrameHistory> History;
  TOpenImageDialog* OpenImageDialog1;
  // Shown by About; made on first use when start-up gave none.
  TAboutBox* AboutBox = nullptr;
  // Plays the written file; made on first use.
  TResultWindow* ResultWindow = nullptr;

  // The Break flag: 1 after Break or Quit until the next creation run starts.
  int Tag = 0;
  // Create asks before it writes over an existing file (until "Don't ask again").
  bool AskBeforeReplacing = true;
  // Quit and close ask before a strip with frames not yet written goes (until
  // "Don't ask again").
  bool AskBeforeDiscarding = true;
  // Frame differences and the loop count of the written file (Output options).
  TOutputOptions OutputOptions;

  // The remembered settings (QSettings): read at show, written at Create and close.
  void LoadSettings();
  void SaveSettings();

  // The delay box's value: the integer its text spells, 0 for anything else.
  int DelayBoxValue() const;
  // The memo's lines as the creation run takes them (an empty memo has none).
  QStringList MemoLines() const;
  // True while a creation run is going on.
  bool Converting() const { return converting_; }
  // The file the last creation run wrote (empty before the first one), and the
  // status line's whole text (the line itself may shorten the path).
  QString ResultFile() const { return resultFile_; }
  QString StatusText() const { return statusLead_ + statusPath_; }
  // True while Add file(s) reads files into the strip.
  bool Adding() const { return adding_; }
  // The strip holds frames and has changed since a run last wrote every one of them.
  bool UnwrittenFrames() const;

  // ---- edits of the strip (main_window_edit) ----
  // The Edit menu, in the context menu and behind the Edit button.
  QMenu* pmEdit1 = nullptr;
  QToolButton* bEdit = nullptr;
  // The caption Create draws (empty text: none); editable until then.
  TCaption Caption;
  // The frames an edit acts on: the selected ones when several are, else all.
  std::vector<int> EditedFrames() const;
  // A picture edit of those frames, one undoable step; false (with the reason on
  // the status line and in LastEditError) when a frame cannot take it.
  bool EditPictures(const TFrameOp& op);
  void ReverseFrames();
  void PingPongFrames();
  void SpeedFrames(double factor);
  void DedupeFrames(int tolerance);
  void KeepEveryNth(int n);
  QString LastEditError() const { return lastEditError_; }
  // The caption added to the picture edits of the frames it covers.
  void AddCaption(std::vector<TFrameEntry>& frames) const;

 public slots:
  void SpeedButton1Click();
  void bRemoveClick();
  void bClearClick();
  void bSetDelayOneClick();
  void bSetDelayAllClick();
  void ThumbView1ImageSelect();
  void ThumbView1MouseDown(int x, int y);
  void ThumbView1MouseMove(int x, int y);
  void ThumbView1MouseUp(int x, int y);
  void AutoBitsClick();
  void PathEdit1Change();
  void pmBreak1Click();
  void pmQuit1Click();
  void PlayGifButnClick();
  void StopGifButnClick();
  void bConvertClick();
  void sbAboutClick();
  // Plays the written file in the result window / opens its folder.
  void ViewResultClick();
  // The kind of file Create writes: GIF (".GIF" appended) or another kind.
  bool OutputIsGIF() const;
  QString OutputExtension() const;
  void ShowResultClick();
  // The Output options dialog; its choices are kept at once.
  void OutputOptionsClick();

  void EnableButton_False();
  void EnableButton_True();
  // The edits that ask first (a dialog each).
  void CropClick();
  void ResizeClick();
  void SpeedClick();
  void DedupeClick();
  void EveryClick();
  void CaptionClick();

 signals:
  // The window has closed: the program ends.
  void Closed();
  // The information sound of a creation run that went well has played.
  void SoundPlayed();

 protected:
  void FormCreate();
  void FormShow();
  bool FormCloseQuery();
  void ConverToGIFformat();

  void showEvent(QShowEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void moveEvent(QMoveEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  void dragEnterEvent(QDragEnterEvent* e) override;
  void dragMoveEvent(QDragMoveEvent* e) override;
  void dropEvent(QDropEvent* e) override;

 private:
  struct Placed {
    QWidget* widget;
    int x, y, w, h;
    enum Anchor { Fixed, Stretch, Right } anchor;
    int designWidth;  // parent width the position was designed for
  };
  void Place(QWidget* w, int x, int y, int width, int height, Placed::Anchor anchor = Placed::Fixed);
  void ApplyPlacement();
  // The window, its panels and the strip in their places, in stacking order.
  void BuildPanels();
  void BuildTopPanel();
  void BuildButtonPanel();
  void BuildOutputPanel();
  void BuildMenu();
  // The strip's look and the window's handlers of its input.
  void SetUpStrip();
  // The Add file(s) dialog with the window's filter.
  void BuildOpenDialog();

  // The commands switched on and off as the strip and the run change.
  enum class TCommand {
    AddFiles,
    SetDelayOne,
    SetDelayAll,
    Play,
    Stop,
    Remove,
    Clear,
    Create,
    Break,
    ViewResult,
    ShowResult,
    Undo,
    Redo,
    Edit
  };
  struct TCommandControls {
    QWidget* button;  // nullptr: the command has no button that follows its state
    QAction* action;
  };
  // The one list of which button and menu entry belong to a command.
  TCommandControls ControlsOf(TCommand c) const;
  // Switches commands on or off, each with its button and menu entry together.
  void SetCommands(std::initializer_list<TCommand> commands, bool on);
  void SetCounter(int n);
  // A question with `action` (the default) and Cancel; with `askAgain`, a "Don't
  // ask again" check box that clears it. True when the user chose `action`.
  bool Confirm(const QString& name, const QString& text, const QString& action, bool* askAgain = nullptr);
  void SetListCommandsBlocked(bool blocked);
  void SetSelectedOnly(bool on);
  // The status line after a run over `count` frames.
  void ReportResult(const TCreationResult& result, int count);
  void SetStatus(const QString& lead, const QString& path);
  void ElideStatus();
  // Moves by dragging are recorded from the press to the release.
  void BeginMoveRecord();
  void EndMoveRecord();
  void UpdateHistoryCommands();
  void HistoryChanged(const std::vector<int>& frames);

  // Strip input handled by the window before the view: wheel along the row, the
  // navigation keys, Ctrl+A, a press that starts dragging several frames, drops.
  bool StripEvent(QEvent* e);
  bool StripKey(int key, Qt::KeyboardModifiers mods);
  void SelectFrames(const std::vector<int>& frames, int current);
  void ScrollToFrame(int i);
  // Reorders the strip: frame order[k] (an index before the call) goes to k.
  void ApplyOrder(const std::vector<int>& order);
  // Moves the selected frames as one block so that the dragged one lands on target.
  void MoveSelectedTo(int target);
  void DragTo(int x, int y);
  void AutoScrollTick();
  void AddFileList(const QStringList& files, QStringList failures);
  QStringList ExpandDropped(const QList<QUrl>& urls, QStringList& failures);
  QString FetchPicture(const QUrl& url, QString& error);

  // Shows the drop mark in front of frame `at` (-1: hides it).
  void ShowDropMark(int at);

  void BuildEditMenu();
  bool EditFailed(const QString& text);
  // The frames' delays (DelayOfText: -1 where the text gives none).
  std::vector<int> DelaysOf(const std::vector<int>& frames) const;
  // A copy of frame `from` (pixels, captions, edits, record) inserted at `at`.
  void InsertFrameCopy(int from, int at);
  // Keeps the picked frames of `frames` with their new delays, as one step.
  void DropFrames(const std::vector<int>& frames, const std::vector<TFramePick>& picks, const QString& name);
  // The frame the crop, resize and caption dialogs show.
  bool CurrentFrame(TIEBitmap& out);
  QString lastEditError_;

  std::vector<Placed> placed_;
  QWidget* dropMark_ = nullptr;
  // Dragging: the frame under the press (by its entry serial) when several move,
  // whether a press on a multi-selection still waits to become a plain click, and
  // the pointer kept for the edge scrolling timer.
  uint64_t dragSerial_ = 0;
  bool groupDrag_ = false;
  bool collapseOnRelease_ = false;
  QPoint dragPoint_;
  QTimer autoScroll_;
  int autoScrollStep_ = 0;
  int shiftAnchor_ = -1;
  std::vector<uint64_t> pressSerials_;
  QString resultFile_;
  QString statusLead_, statusPath_;
  bool shownOnce_ = false;
  bool converting_ = false;
  // The window closes while a run writes: the run stops and its partial file goes.
  bool closingDuringRun_ = false;
  // Add file(s) running; Break or Clear pressed meanwhile (Clear runs once the
  // files stopped coming in).
  bool adding_ = false;
  bool stopAdding_ = false;
  bool clearAfterAdd_ = false;
  bool snapping_ = false;  // moving onto a screen edge, not moved by the user
};

}  // namespace tavrelo
