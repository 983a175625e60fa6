// SPDX-License-Identifier: GPL-3.0-or-later
// The main window's panels and context menu, and the placement that keeps their
// controls where they were laid out as the window is resized.
#include "app/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontInfo>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QToolButton>
#include <QUndoStack>
#include <algorithm>

#include "app/frame_history.h"
#include "app/glyphs.h"
#include "dialogs/path_edit.h"
#include "formats/format_list.h"
#include "views/thumb_view.h"

namespace tavrelo {

namespace {

// The delay box: a number typed beyond the maximum is held, and becomes the maximum
// when the edit ends, instead of losing the digit typed last (7000 would read 700).
class TDelaySpinBox : public QSpinBox {
 public:
  using QSpinBox::QSpinBox;

 protected:
  // Qt's own check runs first and is kept unless it rejects the text. Only then is a whole number
  // above the maximum turned into Intermediate, so the keystroke stays in the box. With the
  // maximum at 5000, typing "7000" gets Invalid from QSpinBox, but here "7000" parses and is
  // greater than 5000, so it is held as Intermediate.
  QValidator::State validate(QString& text, int& pos) const override {
    const QValidator::State state = QSpinBox::validate(text, pos);
    if (state != QValidator::Invalid) return state;
    bool ok = false;
    const QString t = text.trimmed();
    const qlonglong v = t.toLongLong(&ok);
    // Text that does not parse, or that is not above the maximum, keeps the base verdict. Text
    // longer than twelve characters also keeps it, so a held number cannot grow without end.
    return ok && t.size() <= 12 && v > maximum() ? QValidator::Intermediate : state;
  }
  // Runs when editing ends on Intermediate text. That is where a held oversized number is brought
  // back into range.
  void fixup(QString& text) const override {
    bool ok = false;
    const qlonglong v = text.trimmed().toLongLong(&ok);
    // "7000" with a maximum of 5000 becomes "5000". Any other text, such as an empty box, goes to
    // QSpinBox's own fixup.
    if (ok && v > maximum()) text = QString::number(maximum());
    else QSpinBox::fixup(text);
  }
};

// Client size of the window and the panel width the control positions were laid
// out for; anchored controls follow the difference.
constexpr int kWindowWidth = 750;
// The client size the window opens at, which is also its minimum size.
constexpr int kWindowHeight = 570;
// The window may grow only ten pixels taller than laid out. It can still widen freely.
constexpr int kMaxWindowHeight = 580;
// Gap kept around the three panels and the thumbnail view on every side.
constexpr int kBorder = 3;
// Equals kWindowWidth minus two borders (750 - 2*3 = 736). A panel therefore has zero delta at the
// starting size.
constexpr int kDesignPanelWidth = 736;
// Fixed heights of the top, button and output panels. resizeEvent gives every pixel of height left
// over to the thumbnail view.
constexpr int kTopPanelHeight = 161;
constexpr int kButtonPanelHeight = 33;
constexpr int kOutputPanelHeight = 70;

// Font for the window and, through the style sheets, for every group box. The first family found
// on the system is used, at 11 pixels.
QFont WindowFont() {
  QFont f;
  f.setFamilies({"MS Sans Serif", "Nimbus Sans", "DejaVu Sans"});
  f.setPixelSize(11);
  return f;
}

// Classic group boxes: the title sits on the frame line, so the positions of the
// controls inside line up with the frame as laid out.
QGroupBox* MakeGroupBox(const QString& title, QWidget* parent, const char* name) {
  // Creates a group box named for lookup, with the window font and a flat frame set by style
  // sheet.
  auto* g = new QGroupBox(title, parent);
  g->setObjectName(name);
  // A style sheet stops the window's font from reaching the children: name it again.
  const QFont f = WindowFont();
  // QFontInfo gives the family actually resolved from the list, so the sheet names a single real
  // family. margin-top leaves room for the title drawn across the frame line.
  g->setStyleSheet(
      QStringLiteral("QGroupBox, QGroupBox * { font-family: \"%1\"; font-size: %2px; }")
          .arg(QFontInfo(f).family())
          .arg(f.pixelSize()) +
      "QGroupBox { border: 1px solid palette(mid); border-radius: 3px; margin-top: 6px; }"
      "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: 7px; padding: 0 2px; }");
  return g;
}

// Creates a named label. Placement is left to Place.
QLabel* MakeLabel(const QString& text, QWidget* parent, const char* name) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  return l;
}

// Builds a flat tool button. An empty text gives an icon-only button, as used for Play, Stop and
// the result buttons. NoFocus keeps a click from taking the focus away from an edit.
QToolButton* MakeSpeedButton(const QString& text, TGlyph glyph, QWidget* parent, const char* name) {
  auto* b = new QToolButton(parent);
  b->setObjectName(name);
  b->setText(text);
  b->setIcon(GlyphIcon(glyph));
  b->setIconSize(QSize(16, 16));
  b->setToolButtonStyle(text.isEmpty() ? Qt::ToolButtonIconOnly : Qt::ToolButtonTextBesideIcon);
  b->setCursor(Qt::PointingHandCursor);
  b->setFocusPolicy(Qt::NoFocus);
  return b;
}

// Named push button with a hand cursor. autoDefault is switched off, so the button does not take
// the auto-default role.
QPushButton* MakeButton(const QString& text, QWidget* parent, const char* name) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  b->setCursor(Qt::PointingHandCursor);
  b->setAutoDefault(false);
  return b;
}

// Horizontal slider running from 1 to max, with a tick at every value and both steps set to 2.
// TrackBar1 uses 8 and TrackBar2 uses 3.
QSlider* MakeTrackBar(int max, QWidget* parent, const char* name) {
  auto* t = new QSlider(Qt::Horizontal, parent);
  t->setObjectName(name);
  t->setRange(1, max);
  t->setSingleStep(2);
  t->setPageStep(2);
  t->setValue(1);
  t->setTickPosition(QSlider::TicksAbove);
  t->setTickInterval(1);
  t->setCursor(Qt::PointingHandCursor);
  return t;
}

// A raised or sunken one-pixel frame. The three window panels are built with it.
QFrame* MakePanel(QWidget* parent, const char* name, QFrame::Shadow shadow) {
  auto* p = new QFrame(parent);
  p->setObjectName(name);
  p->setFrameStyle(QFrame::Panel | shadow);
  p->setLineWidth(1);
  return p;
}

// Adds a named menu entry. A shortcut is set only when a key is given, so an empty QKeySequence
// leaves the entry without one.
QAction* MakeAction(QMenu* menu, const QString& text, const QKeySequence& key, const char* name) {
  auto* a = menu->addAction(text);
  a->setObjectName(name);
  if (!key.isEmpty()) a->setShortcut(key);
  return a;
}

// Separator entry, named like the other actions so it can be found by name.
QAction* MakeSeparator(QMenu* menu, const char* name) {
  auto* a = menu->addSeparator();
  a->setObjectName(name);
  return a;
}

}  // namespace

// Builds the window. It sets a fixed design size, then creates the three panels and the thumbnail
// view before the Build*Panel calls, because those put their controls into Panel1, Panel2 and
// Panel3.
void TForm1::BuildPanels() {
  setObjectName("Form1");
  setWindowTitle("Tavrelo");
  setWindowIcon(ProgramIcon());
  setFont(WindowFont());
  setPalette(QApplication::palette());
  setBackgroundRole(QPalette::Button);
  setAutoFillBackground(true);
  resize(kWindowWidth, kWindowHeight);
  // Because the minimum is the design size, a panel is never narrower than 736 and delta in
  // ApplyPlacement never goes negative from the panels' side.
  setMinimumSize(kWindowWidth, kWindowHeight);
  setMaximumHeight(kMaxWindowHeight);

  Panel1 = MakePanel(this, "Panel1", QFrame::Raised);
  ThumbView1 = new TThumbView(this);
  Panel2 = MakePanel(this, "Panel2", QFrame::Raised);
  Panel3 = MakePanel(this, "Panel3", QFrame::Raised);
  BuildTopPanel();
  BuildButtonPanel();
  BuildOutputPanel();
}

// Puts a control at its design rectangle now and records it in placed_ with its anchor and the
// design panel width. ApplyPlacement recomputes the control from that record on every resize.
void TForm1::Place(QWidget* w, int x, int y, int width, int height, Placed::Anchor anchor) {
  // A negative width or height means "natural size". adjustSize measures the widget and only the
  // negative side is replaced. Labels are placed with -1, -1.
  if (width < 0 || height < 0) {
    w->adjustSize();
    if (width < 0) width = w->width();
    if (height < 0) height = w->height();
  }
  placed_.push_back({w, x, y, width, height, anchor, kDesignPanelWidth});
  w->setGeometry(x, y, width, height);
}

// Lays out the top panel in design coordinates for a 736-pixel panel. Stretch controls widen with
// the panel, and the "Other:" box is pinned to its right edge.
void TForm1::BuildTopPanel() {
  QWidget* p = Panel1;
  SpeedButton1 = MakeSpeedButton("Add file(s)", TGlyph::AddFiles, p, "SpeedButton1");
  Place(SpeedButton1, 8, 8, 89, 22);
  sbAbout = MakeSpeedButton("About", TGlyph::About, p, "sbAbout");
  Place(sbAbout, 104, 8, 57, 22);
  ProgressBar1 = new QProgressBar(p);
  ProgressBar1->setObjectName("ProgressBar1");
  ProgressBar1->setTextVisible(false);
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  Place(ProgressBar1, 168, 8, 209, 21, Placed::Stretch);

  GroupBox5 = MakeGroupBox("Sample:", p, "GroupBox5");
  Place(GroupBox5, 8, 37, 370, 65, Placed::Stretch);
  AutoBits = new QCheckBox("Auto", GroupBox5);
  AutoBits->setObjectName("AutoBits");
  AutoBits->setChecked(true);
  AutoBits->setCursor(Qt::PointingHandCursor);
  Place(AutoBits, 8, 26, 57, 17);
  Label2 = MakeLabel("Bits per sample:", GroupBox5, "Label2");
  Place(Label2, 136, 16, -1, -1);
  TrackBar1 = MakeTrackBar(8, GroupBox5, "TrackBar1");
  Place(TrackBar1, 235, 11, 124, 22, Placed::Stretch);
  Label3 = MakeLabel("Samples per pixel:", GroupBox5, "Label3");
  Place(Label3, 136, 40, -1, -1);
  TrackBar2 = MakeTrackBar(3, GroupBox5, "TrackBar2");
  Place(TrackBar2, 235, 34, 124, 22, Placed::Stretch);
  // Auto starts checked, so the manual sample controls start disabled. AutoBitsClick switches
  // them.
  for (QWidget* w : {static_cast<QWidget*>(Label2), static_cast<QWidget*>(TrackBar1), static_cast<QWidget*>(Label3),
                     static_cast<QWidget*>(TrackBar2)})
    w->setEnabled(false);
  connect(AutoBits, &QCheckBox::clicked, this, &TForm1::AutoBitsClick);

  GroupBox2 = MakeGroupBox("Delay time:", p, "GroupBox2");
  Place(GroupBox2, 8, 105, 370, 50, Placed::Stretch);
  // Range 0 to 5000 ms. A value typed above 5000 is held while typing and clamped when the edit
  // ends.
  SpinEdit1 = new TDelaySpinBox(GroupBox2);
  SpinEdit1->setObjectName("SpinEdit1");
  SpinEdit1->setRange(0, 5000);
  SpinEdit1->setSingleStep(10);
  SpinEdit1->setValue(50);
  Place(SpinEdit1, 8, 18, 65, 22);
  Label1 = MakeLabel("ms", GroupBox2, "Label1");
  Place(Label1, 85, 21, -1, -1);
  bSetDelayOne = MakeButton("Set for selected image", GroupBox2, "bSetDelayOne");
  Place(bSetDelayOne, 115, 17, 115, 22);
  bSetDelayAll = MakeButton("Set for all images", GroupBox2, "bSetDelayAll");
  Place(bSetDelayAll, 240, 17, 115, 22);
  connect(bSetDelayOne, &QPushButton::clicked, this, &TForm1::bSetDelayOneClick);
  connect(bSetDelayAll, &QPushButton::clicked, this, &TForm1::bSetDelayAllClick);

  GroupBox4 = MakeGroupBox("Other:", p, "GroupBox4");
  // Anchored Right, this box moves but keeps its 345-pixel width. Its children therefore get zero
  // delta in ApplyPlacement and never shift inside it.
  Place(GroupBox4, 385, 3, 345, 152, Placed::Right);
  Label8 = MakeLabel("GIF_Version:", GroupBox4, "Label8");
  Place(Label8, 8, 22, -1, -1);
  GifVersBox = new QComboBox(GroupBox4);
  GifVersBox->setObjectName("GifVersBox");
  GifVersBox->addItems({"GIF89", "GIF87"});
  GifVersBox->setCursor(Qt::PointingHandCursor);
  Place(GifVersBox, 72, 20, 65, 21);
  Label10 = MakeLabel("GIF_Action:", GroupBox4, "Label10");
  Place(Label10, 147, 21, -1, -1);
  GifActBox = new QComboBox(GroupBox4);
  GifActBox->setObjectName("GifActBox");
  GifActBox->addItems({"ioGIF_None", "ioGIF_DontRemove", "ioGIF_DrawBackground", "ioGIF_RestorePrev"});
  GifActBox->setCursor(Qt::PointingHandCursor);
  Place(GifActBox, 209, 19, 126, 21);
  Label13 = MakeLabel("Comments:", GroupBox4, "Label13");
  Place(Label13, 8, 52, -1, -1);
  // No wrapping and fixed scroll bars keep the box's inner layout the same whatever the comment
  // text is.
  Memo1 = new QPlainTextEdit(GroupBox4);
  Memo1->setObjectName("Memo1");
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setTabChangesFocus(true);
  Place(Memo1, 72, 48, 263, 94);
}

void TForm1::BuildButtonPanel() {
  QWidget* p = Panel2;
  // The frame counter. It is later set from CountImages as frames are added or removed.
  PanelFrame = MakeLabel("frames: 0", p, "PanelFrame");
  PanelFrame->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  PanelFrame->setLineWidth(2);
  PanelFrame->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  PanelFrame->setIndent(4);
  Place(PanelFrame, 5, 5, 100, 22);
  bRemove = MakeSpeedButton("Remove", TGlyph::Remove, p, "bRemove");
  Place(bRemove, 108, 5, 85, 22);
  bClear = MakeButton("Clear", p, "bClear");
  Place(bClear, 199, 5, 65, 22);
  CBLoop = new QCheckBox("Play Loop", p);
  CBLoop->setObjectName("CBLoop");
  CBLoop->setChecked(true);
  CBLoop->setCursor(Qt::PointingHandCursor);
  // The loop box and the play and stop buttons follow the right edge of the button panel.
  Place(CBLoop, 601, 8, 73, 17, Placed::Right);
  PlayGifButn = MakeSpeedButton("", TGlyph::Play, p, "PlayGifButn");
  PlayGifButn->setToolTip("Play");
  Place(PlayGifButn, 681, 5, 23, 22, Placed::Right);
  StopGifButn = MakeSpeedButton("", TGlyph::Stop, p, "StopGifButn");
  StopGifButn->setToolTip("Stop");
  Place(StopGifButn, 705, 5, 23, 22, Placed::Right);

  // The free stretch between Clear and Play Loop says what the last run wrote.
  bEdit = new QToolButton(p);
  bEdit->setObjectName("bEdit");
  bEdit->setText("Edit");
  bEdit->setToolTip("Crop, resize, turn, reverse, speed, drop duplicates, caption");
  // InstantPopup makes a click open the Edit menu at once instead of emitting clicked.
  bEdit->setMenu(pmEdit1);
  bEdit->setPopupMode(QToolButton::InstantPopup);
  bEdit->setCursor(Qt::PointingHandCursor);
  Place(bEdit, 270, 5, 56, 22);
  StatusLine = MakeLabel("", p, "StatusLine");
  // Plain text shows file names literally, even when they contain characters that rich text would
  // read as markup.
  StatusLine->setTextFormat(Qt::PlainText);
  // Takes up the free width. resizeEvent calls ElideStatus after each placement so the text fits
  // the new width.
  Place(StatusLine, 332, 5, 208, 22, Placed::Stretch);
  bViewResult = MakeSpeedButton("", TGlyph::ViewResult, p, "bViewResult");
  bViewResult->setToolTip("Play the written file");
  Place(bViewResult, 546, 5, 23, 22, Placed::Right);
  bShowResult = MakeSpeedButton("", TGlyph::ShowFolder, p, "bShowResult");
  bShowResult->setToolTip("Show the written file in its folder");
  Place(bShowResult, 571, 5, 23, 22, Placed::Right);

  connect(bRemove, &QToolButton::clicked, this, &TForm1::bRemoveClick);
  connect(bClear, &QPushButton::clicked, this, &TForm1::bClearClick);
  connect(bViewResult, &QToolButton::clicked, this, &TForm1::ViewResultClick);
  connect(bShowResult, &QToolButton::clicked, this, &TForm1::ShowResultClick);
  connect(PlayGifButn, &QToolButton::clicked, this, &TForm1::PlayGifButnClick);
  connect(StopGifButn, &QToolButton::clicked, this, &TForm1::StopGifButnClick);
}

void TForm1::BuildOutputPanel() {
  QWidget* p = Panel3;
  Label12 = MakeLabel("Output folder:", p, "Label12");
  Place(Label12, 8, 12, -1, -1);
  PathEdit1 = new TPathEdit(p);
  PathEdit1->setObjectName("PathEdit1");
  PathEdit1->SetFolderMode(true);
  PathEdit1->Button()->setCursor(Qt::PointingHandCursor);
  Place(PathEdit1, 88, 11, 640, 19, Placed::Stretch);
  // The fixed height holds the path edit at 19 pixels even where its own size hint asks for more.
  PathEdit1->setFixedHeight(19);
  Label11 = MakeLabel("Output file:", p, "Label11");
  Place(Label11, 8, 42, -1, -1);
  Edit1 = new QLineEdit("FileName", p);
  Edit1->setObjectName("Edit1");
  Place(Edit1, 88, 40, 138, 21);
  OutputTypeBox = new QComboBox(p);
  OutputTypeBox->setObjectName("OutputTypeBox");
  OutputTypeBox->setToolTip("The kind of file Create writes");
  for (const TIEAnimationOutput& o : IEAnimationOutputs())
    OutputTypeBox->addItem(QString::fromStdString(o.Title), QString::fromStdString(o.Extensions.front()));
  Place(OutputTypeBox, 230, 40, 63, 21);
  ProgressBar2 = new QProgressBar(p);
  ProgressBar2->setObjectName("ProgressBar2");
  ProgressBar2->setTextVisible(false);
  ProgressBar2->setRange(0, 100);
  ProgressBar2->setValue(0);
  Place(ProgressBar2, 302, 40, 280, 21, Placed::Stretch);
  bConvert = MakeButton("Create", p, "bConvert");
  Place(bConvert, 591, 39, 65, 22, Placed::Right);
  sbBreak = MakeButton("Break", p, "sbBreak");
  Place(sbBreak, 663, 39, 65, 22, Placed::Right);

  connect(PathEdit1, &TPathEdit::Change, this, &TForm1::PathEdit1Change);
  connect(bConvert, &QPushButton::clicked, this, &TForm1::bConvertClick);
  connect(sbBreak, &QPushButton::clicked, this, &TForm1::pmBreak1Click);
  // Add file(s) and About are built in the top panel but connected here, once every panel exists.
  connect(SpeedButton1, &QToolButton::clicked, this, &TForm1::SpeedButton1Click);
  connect(sbAbout, &QToolButton::clicked, this, &TForm1::sbAboutClick);
}

// Builds the context menu and the window-wide shortcuts. It uses Edit1, Memo1, PathEdit1,
// SpinEdit1 and pmEdit1, so it must run after the panels are built and pmEdit1 exists.
void TForm1::BuildMenu() {
  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName("PopupMenu1");
  pmAddFiles1 = MakeAction(PopupMenu1, "AddFile(s)", QKeySequence(Qt::CTRL | Qt::Key_O), "pmAddFiles1");
  N4 = MakeSeparator(PopupMenu1, "N4");
  PopupMenu1->addMenu(pmEdit1);
  pmDelay1 = PopupMenu1->addMenu("Delay time");
  pmDelay1->setObjectName("pmDelay1");
  pmSetforselectedimage1 =
      MakeAction(pmDelay1, "Set for selected image", QKeySequence(Qt::Key_F9), "pmSetforselectedimage1");
  pmSetforallimage1 = MakeAction(pmDelay1, "Set for all image", QKeySequence(Qt::Key_F10), "pmSetforallimage1");
  N1 = MakeSeparator(PopupMenu1, "N1");
  pmPlay1 = MakeAction(PopupMenu1, "Play", QKeySequence(Qt::Key_F11), "pmPlay1");
  pmStop1 = MakeAction(PopupMenu1, "Stop", QKeySequence(Qt::Key_F12), "pmStop1");
  N2 = MakeSeparator(PopupMenu1, "N2");
  pmRemove1 = MakeAction(PopupMenu1, "Remove", QKeySequence(Qt::CTRL | Qt::Key_Delete), "pmRemove1");
  pmClear1 = MakeAction(PopupMenu1, "Clear", QKeySequence(Qt::SHIFT | Qt::Key_Delete), "pmClear1");
  pmUndo1 = MakeAction(PopupMenu1, "Undo", QKeySequence(Qt::CTRL | Qt::Key_Z), "pmUndo1");
  pmRedo1 = MakeAction(PopupMenu1, "Redo", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), "pmRedo1");
  // Redo answers both Ctrl+Shift+Z and Ctrl+Y. The second key replaces the single one set above.
  pmRedo1->setShortcuts({QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), QKeySequence(Qt::CTRL | Qt::Key_Y)});
  N3 = MakeSeparator(PopupMenu1, "N3");
  pmConvert1 = MakeAction(PopupMenu1, "Create", QKeySequence(Qt::Key_F5), "pmConvert1");
  pmBreak1 = MakeAction(PopupMenu1, "Break", QKeySequence(Qt::Key_F6), "pmBreak1");
  pmOutputOptions1 = MakeAction(PopupMenu1, "Output options...", QKeySequence(), "pmOutputOptions1");
  N6 = MakeSeparator(PopupMenu1, "N6");
  pmViewResult1 = MakeAction(PopupMenu1, "Play written file", QKeySequence(Qt::CTRL | Qt::Key_P), "pmViewResult1");
  pmShowResult1 = MakeAction(PopupMenu1, "Show in folder", QKeySequence(), "pmShowResult1");
  N5 = MakeSeparator(PopupMenu1, "N5");
  pmAbout1 = MakeAction(PopupMenu1, "About", QKeySequence(Qt::Key_F1), "pmAbout1");
  pmQuit1 = MakeAction(PopupMenu1, "Quit", QKeySequence(), "pmQuit1");

  // Every command but Add file(s) starts off: the strip is empty and nothing is written yet.
  SetCommands({TCommand::SetDelayOne, TCommand::SetDelayAll, TCommand::Play, TCommand::Stop, TCommand::Remove,
               TCommand::Clear, TCommand::Create, TCommand::Break, TCommand::ViewResult, TCommand::ShowResult,
               TCommand::Undo, TCommand::Redo, TCommand::Edit},
              false);
  // The shortcuts work wherever the focus is inside the window.
  for (QAction* a : {pmAddFiles1, pmSetforselectedimage1, pmSetforallimage1, pmPlay1, pmStop1, pmRemove1, pmClear1,
                     pmConvert1, pmBreak1, pmViewResult1, pmShowResult1, pmUndo1, pmRedo1, pmAbout1, pmQuit1}) {
    // An action fires its shortcut only while it is added to a visible widget. Adding each one to
    // the window makes the keys work without opening the popup menu. Output options and separators
    // are not listed.
    a->setShortcutContext(Qt::WindowShortcut);
    addAction(a);
  }

  connect(pmAddFiles1, &QAction::triggered, this, &TForm1::SpeedButton1Click);
  connect(pmSetforselectedimage1, &QAction::triggered, this, &TForm1::bSetDelayOneClick);
  connect(pmSetforallimage1, &QAction::triggered, this, &TForm1::bSetDelayAllClick);
  connect(pmPlay1, &QAction::triggered, this, &TForm1::PlayGifButnClick);
  connect(pmStop1, &QAction::triggered, this, &TForm1::StopGifButnClick);
  connect(pmRemove1, &QAction::triggered, this, &TForm1::bRemoveClick);
  connect(pmClear1, &QAction::triggered, this, &TForm1::bClearClick);
  connect(pmConvert1, &QAction::triggered, this, &TForm1::bConvertClick);
  connect(pmBreak1, &QAction::triggered, this, &TForm1::pmBreak1Click);
  connect(pmUndo1, &QAction::triggered, this, [this] { History->Undo(); });
  connect(pmRedo1, &QAction::triggered, this, [this] { History->Redo(); });
  // Any change in the undo stack's state, or in its position, updates the enabled state of Undo
  // and Redo.
  QUndoStack* stack = &History->Stack();
  for (auto signal : {&QUndoStack::canUndoChanged, &QUndoStack::canRedoChanged})
    connect(stack, signal, this, &TForm1::UpdateHistoryCommands);
  connect(stack, &QUndoStack::indexChanged, this, &TForm1::UpdateHistoryCommands);
  connect(pmOutputOptions1, &QAction::triggered, this, &TForm1::OutputOptionsClick);
  connect(pmViewResult1, &QAction::triggered, this, &TForm1::ViewResultClick);
  connect(pmShowResult1, &QAction::triggered, this, &TForm1::ShowResultClick);
  connect(pmAbout1, &QAction::triggered, this, &TForm1::sbAboutClick);
  connect(pmQuit1, &QAction::triggered, this, &TForm1::pmQuit1Click);

  // Edits would swallow Ctrl+Del, Shift+Del and Esc as their own keys; the
  // window's commands come first, as long as they are enabled.
  for (QWidget* w : {static_cast<QWidget*>(Edit1), static_cast<QWidget*>(Memo1),
                     static_cast<QWidget*>(PathEdit1->Edit()), SpinEdit1->findChild<QWidget*>("qt_spinbox_lineedit")})
    if (w) w->installEventFilter(this);
}

// Recomputes each recorded control from its design rectangle and the current width of its parent.
// For a window 850 wide, the panels are 844 wide, so delta is 108. ProgressBar1 goes from 209 to
// 317 wide, and GroupBox4 moves from x 385 to 493.
void TForm1::ApplyPlacement() {
  for (const Placed& p : placed_) {
    QWidget* parent = p.widget->parentWidget();
    // Group boxes were laid out for their own design width, the panels for theirs.
    int designParent = p.designWidth;
    // Children of group boxes measure delta against the box's design width instead of the panel's.
    // When GroupBox5 stretches to 478, TrackBar1 goes from 124 to 232.
    if (parent == GroupBox5 || parent == GroupBox2) designParent = 370;
    if (parent == GroupBox4) designParent = 345;
    const int delta = parent->width() - designParent;
    QRect r(p.x, p.y, p.w, p.h);
    // Stretch changes only the width, clamped at zero. Right changes only the left edge. Any other
    // anchor keeps the design rectangle.
    if (p.anchor == Placed::Stretch) r.setWidth(std::max(0, p.w + delta));
    if (p.anchor == Placed::Right) r.moveLeft(p.x + delta);
    p.widget->setGeometry(r);
  }
}

// Stacks the panels from the window size. Top is fixed at the top and output at the bottom, with
// buttons just above output. The thumbnail view gets the gap between them. At 750 by 570, h is
// 564, Panel3 sits at y 497, Panel2 at 464, and the view spans y 164 with height 300.
void TForm1::resizeEvent(QResizeEvent* e) {
  const int w = width() - 2 * kBorder;
  const int h = height() - 2 * kBorder;
  Panel1->setGeometry(kBorder, kBorder, w, kTopPanelHeight);
  Panel3->setGeometry(kBorder, kBorder + h - kOutputPanelHeight, w, kOutputPanelHeight);
  Panel2->setGeometry(kBorder, Panel3->y() - kButtonPanelHeight, w, kButtonPanelHeight);
  ThumbView1->setGeometry(kBorder, kBorder + kTopPanelHeight, w, std::max(0, Panel2->y() - kBorder - kTopPanelHeight));
  // Group boxes first (they are placed in the panels), then what they hold.
  ApplyPlacement();
  // Each pass computes every rectangle from design values and current parent widths, never from
  // earlier results. A repeated pass gives the same result once the widths it reads have settled.
  ApplyPlacement();
  ElideStatus();
  QWidget::resizeEvent(e);
}

// Bits per sample and samples per pixel can be set by hand only while Auto is unchecked.
void TForm1::AutoBitsClick() {
  const bool manual = !AutoBits->isChecked();
  for (QWidget* w : {static_cast<QWidget*>(Label2), static_cast<QWidget*>(Label3), static_cast<QWidget*>(TrackBar1),
                     static_cast<QWidget*>(TrackBar2)})
    w->setEnabled(manual);
}

// Normalizes the output folder as it is typed: runs of '/' collapse to one and a trailing '/' is
// added. An empty path is left empty.
void TForm1::PathEdit1Change() {
  const QString path = PathEdit1->Path();
  if (path.isEmpty()) return;
  // One separator between names, one at the end; the caret stays where the user
  // is typing, in front of the added separator.
  const int caret = PathEdit1->Edit()->cursorPosition();
  QString clean;
  int at = caret;
  for (int i = 0; i < path.size(); ++i) {
    if (path[i] == '/' && clean.endsWith('/')) {
      if (i < caret) --at;
      continue;
    }
    clean += path[i];
  }
  if (!clean.endsWith('/')) clean += '/';
  // A path that is already clean is left untouched, so neither the text nor the caret is reset.
  if (clean == path) return;
  PathEdit1->SetPath(clean);
  // When the typed path already ended in '/', no separator was added, so the caret may go as far
  // as the full length.
  PathEdit1->Edit()->setCursorPosition(std::min<int>(at, int(clean.size()) - (path.endsWith('/') ? 0 : 1)));
}

}  // namespace tavrelo
