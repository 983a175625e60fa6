// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/main_window.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QLocale>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QMoveEvent>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QWheelEvent>
#include <QFileInfo>
#include <QFontInfo>
#include <QFrame>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QSpinBox>
#include <QToolButton>
#include <algorithm>
#include <numeric>

#include "app/about_box.h"
#include "app/application.h"
#include "app/frame_history.h"
#include "app/glyphs.h"
#include "app/result_window.h"
#include "app/window_snap.h"
#include "dialogs/open_image_dialog.h"
#include "dialogs/path_edit.h"
#include "gif/gif_reader.h"
#include "image/ie_types.h"
#include "io/image_holder.h"
#include "io/image_io.h"
#include "io/image_source.h"
#include "io/url_fetch.h"
#include "mview/creation_run.h"
#include "mview/frame_list.h"
#include "mview/gif_rewrite.h"
#include "mview/multi_image_io.h"
#include "proc/resample.h"
#include "views/thumb_view.h"

namespace tavrelo {

namespace {

// The delay box: a number typed beyond the maximum is held, and becomes the maximum
// when the edit ends, instead of losing the digit typed last (7000 would read 700).
class TDelaySpinBox : public QSpinBox {
 public:
  using QSpinBox::QSpinBox;

 protected:
  QValidator::State validate(QString& text, int& pos) const override {
    const QValidator::State state = QSpinBox::validate(text, pos);
    if (state != QValidator::Invalid) return state;
    bool ok = false;
    const QString t = text.trimmed();
    const qlonglong v = t.toLongLong(&ok);
    return ok && t.size() <= 12 && v > maximum() ? QValidator::Intermediate : state;
  }
  void fixup(QString& text) const override {
    bool ok = false;
    const qlonglong v = text.trimmed().toLongLong(&ok);
    if (ok && v > maximum())
      text = QString::number(maximum());
    else
      QSpinBox::fixup(text);
  }
};

// Client size of the window and the panel width the control positions were laid
// out for; anchored controls follow the difference.
constexpr int kWindowWidth = 750;
constexpr int kWindowHeight = 570;
constexpr int kMaxWindowHeight = 580;
constexpr int kBorder = 3;
constexpr int kDesignPanelWidth = 736;
constexpr int kTopPanelHeight = 161;
constexpr int kButtonPanelHeight = 33;
constexpr int kOutputPanelHeight = 70;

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

// The window's filter with the video files beyond AVI: their patterns after
// "*.avi" in the first entry, and one "Video" entry before "all files".
QString WithVideoFiles(QString filter) {
  const QString patterns = QString::fromStdString(IEVideoPatterns());
  if (patterns.isEmpty()) return filter;
  const int avi = filter.indexOf("*.avi");
  if (avi >= 0) filter.insert(avi + 5, ";" + patterns);
  QString entries;
  for (const TIEFormatEntry& e : IEVideoEntries()) {
    QStringList own;
    for (const QString& sfx : QString::fromStdString(e.Suffixes).split(';', Qt::SkipEmptyParts))
      own << "*." + sfx.toLower();
    entries += QStringLiteral("|%1 (%2)|").arg(QString::fromStdString(e.Title), QString::fromStdString(e.Suffixes)) +
               own.join(';');
  }
  const int all = filter.indexOf("|all files");
  filter.insert(all >= 0 ? all : filter.size(), entries);
  return filter;
}

QFont WindowFont() {
  QFont f;
  f.setFamilies({"MS Sans Serif", "Nimbus Sans", "DejaVu Sans"});
  f.setPixelSize(11);
  return f;
}

// Classic group boxes: the title sits on the frame line, so the positions of the
// controls inside line up with the frame as laid out.
QGroupBox* MakeGroupBox(const QString& title, QWidget* parent, const char* name) {
  auto* g = new QGroupBox(title, parent);
  g->setObjectName(name);
  // A style sheet stops the window's font from reaching the children: name it again.
  const QFont f = WindowFont();
  g->setStyleSheet(
      QStringLiteral("QGroupBox, QGroupBox * { font-family: \"%1\"; font-size: %2px; }").arg(QFontInfo(f).family()).arg(f.pixelSize()) +
      "QGroupBox { border: 1px solid palette(mid); border-radius: 3px; margin-top: 6px; }"
      "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: 7px; padding: 0 2px; }");
  return g;
}

QLabel* MakeLabel(const QString& text, QWidget* parent, const char* name) {
  auto* l = new QLabel(text, parent);
  l->setObjectName(name);
  return l;
}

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

QPushButton* MakeButton(const QString& text, QWidget* parent, const char* name) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  b->setCursor(Qt::PointingHandCursor);
  b->setAutoDefault(false);
  return b;
}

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

QFrame* MakePanel(QWidget* parent, const char* name, QFrame::Shadow shadow) {
  auto* p = new QFrame(parent);
  p->setObjectName(name);
  p->setFrameStyle(QFrame::Panel | shadow);
  p->setLineWidth(1);
  return p;
}

QAction* MakeAction(QMenu* menu, const QString& text, const QKeySequence& key, const char* name) {
  auto* a = menu->addAction(text);
  a->setObjectName(name);
  if (!key.isEmpty()) a->setShortcut(key);
  return a;
}

QAction* MakeSeparator(QMenu* menu, const char* name) {
  auto* a = menu->addSeparator();
  a->setObjectName(name);
  return a;
}

}  // namespace

TForm1::TForm1(QWidget* parent) : QWidget(parent) {
  IEInitialize();
  setObjectName("Form1");
  setWindowTitle("Tavrelo");
  setWindowIcon(ProgramIcon());
  setFont(WindowFont());
  setPalette(QApplication::palette());
  setBackgroundRole(QPalette::Button);
  setAutoFillBackground(true);
  resize(kWindowWidth, kWindowHeight);
  setMinimumSize(kWindowWidth, kWindowHeight);
  setMaximumHeight(kMaxWindowHeight);

  Panel1 = MakePanel(this, "Panel1", QFrame::Raised);
  ThumbView1 = new TThumbView(this);
  Panel2 = MakePanel(this, "Panel2", QFrame::Raised);
  Panel3 = MakePanel(this, "Panel3", QFrame::Raised);
  BuildTopPanel();
  BuildButtonPanel();
  BuildOutputPanel();

  // The frame strip: one row of 240 x 240 cells on a diagonal-cross background.
  ThumbView1->setObjectName("ThumbView1");
  ThumbView1->setCursor(Qt::PointingHandCursor);
  ThumbView1->SetThumbWidth(240);
  ThumbView1->SetThumbHeight(240);
  ThumbView1->SetThumbnailsBackgroundStyle(iebsDiagCross);
  ThumbView1->SetWallPaperStyle(iewoStretch);
  ThumbView1->OnImageSelect = [this](TIEImageList&, int) { ThumbView1ImageSelect(); };
  ThumbView1->SetBorderStyle(bsNone);
  ThumbView1->OnMouseDown = [this](TThumbView&, TIEMouseButton, Qt::KeyboardModifiers, int x, int y) {
    ThumbView1MouseDown(x, y);
  };
  ThumbView1->OnMouseMove = [this](TThumbView&, Qt::KeyboardModifiers, int x, int y) { ThumbView1MouseMove(x, y); };
  ThumbView1->OnMouseUp = [this](TThumbView&, TIEMouseButton, Qt::KeyboardModifiers, int x, int y) {
    ThumbView1MouseUp(x, y);
  };

  // Several frames can be selected (Ctrl/Shift with the mouse and the keys); the
  // window takes the wheel, the navigation keys and drops before the view.
  ThumbView1->EnableMultiSelect = true;
  ThumbView1->setAcceptDrops(true);
  setAcceptDrops(true);
  autoScroll_.setInterval(40);
  connect(&autoScroll_, &QTimer::timeout, this, &TForm1::AutoScrollTick);

  // Frames without a delay text of their own show the delay box's value: the
  // delay Play and Create give them.
  auto showBoxDelay = [this] {
    bool ok = false;
    const qlonglong typed = SpinEdit1->text().trimmed().toLongLong(&ok);
    const int ms = ok ? int(std::clamp<qlonglong>(typed, SpinEdit1->minimum(), SpinEdit1->maximum())) : 0;
    ThumbView1->SetEmptyInfoText(std::to_string(ms));
  };
  // Its edit reports every keystroke, numbers beyond the maximum included.
  connect(SpinEdit1->findChild<QLineEdit*>("qt_spinbox_lineedit"), &QLineEdit::textChanged, this, showBoxDelay);
  showBoxDelay();

  MultiImageIO1 = std::make_unique<TMultiImageIO>(ThumbView1);
  MultiImageIO1->FilteredAdjustDPI = true;
  History = std::make_unique<TFrameHistory>(*ThumbView1, *MultiImageIO1);
  History->OnChanged = [this](const std::vector<int>& frames) { HistoryChanged(frames); };
  Creation = std::make_unique<TCreationRun>();

  OpenImageDialog1 = new TOpenImageDialog(this);
  OpenImageDialog1->setObjectName("OpenImageDialog1");
  OpenImageDialog1->Title = "Add file(s)";
  OpenImageDialog1->AutoSetFilter = false;
  OpenImageDialog1->Filter = WithVideoFiles(QString::fromUtf8(kFilter));
  OpenImageDialog1->FilterIndex = 1;
  OpenImageDialog1->Options =
      ofHideReadOnly | ofAllowMultiSelect | ofPathMustExist | ofFileMustExist | ofEnableSizing | ofForceShowHidden;
  OpenImageDialog1->ShowPlacesBar = false;
  OpenImageDialog1->PreviewBorderStyle = iepsCropped;
  OpenImageDialog1->ZoomFilter = rfBell;

  BuildMenu();
  FormCreate();

  // Centre on the desktop.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect r(QPoint(0, 0), size());
    r.moveCenter(screen->availableGeometry().center());
    move(r.topLeft());
  }
  Edit1->setFocus();
}

TForm1::~TForm1() {
  // The history holds frames of the view, and the loader watches it: both go first.
  History->Stack().disconnect(this);
  History.reset();
  MultiImageIO1.reset();
}

void TForm1::Place(QWidget* w, int x, int y, int width, int height, Placed::Anchor anchor) {
  if (width < 0 || height < 0) {
    w->adjustSize();
    if (width < 0) width = w->width();
    if (height < 0) height = w->height();
  }
  placed_.push_back({w, x, y, width, height, anchor, kDesignPanelWidth});
  w->setGeometry(x, y, width, height);
}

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
  for (QWidget* w : {static_cast<QWidget*>(Label2), static_cast<QWidget*>(TrackBar1),
                     static_cast<QWidget*>(Label3), static_cast<QWidget*>(TrackBar2)})
    w->setEnabled(false);
  connect(AutoBits, &QCheckBox::clicked, this, &TForm1::AutoBitsClick);

  GroupBox2 = MakeGroupBox("Delay time:", p, "GroupBox2");
  Place(GroupBox2, 8, 105, 370, 50, Placed::Stretch);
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
  bSetDelayOne->setEnabled(false);
  bSetDelayAll->setEnabled(false);
  connect(bSetDelayOne, &QPushButton::clicked, this, &TForm1::bSetDelayOneClick);
  connect(bSetDelayAll, &QPushButton::clicked, this, &TForm1::bSetDelayAllClick);

  GroupBox4 = MakeGroupBox("Other:", p, "GroupBox4");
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
  PanelFrame = MakeLabel("frames: 0", p, "PanelFrame");
  PanelFrame->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  PanelFrame->setLineWidth(2);
  PanelFrame->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  PanelFrame->setIndent(4);
  Place(PanelFrame, 5, 5, 100, 22);
  bRemove = MakeSpeedButton("Remove", TGlyph::Remove, p, "bRemove");
  bRemove->setEnabled(false);
  Place(bRemove, 108, 5, 85, 22);
  bClear = MakeButton("Clear", p, "bClear");
  bClear->setEnabled(false);
  Place(bClear, 199, 5, 65, 22);
  CBLoop = new QCheckBox("Play Loop", p);
  CBLoop->setObjectName("CBLoop");
  CBLoop->setChecked(true);
  CBLoop->setCursor(Qt::PointingHandCursor);
  Place(CBLoop, 601, 8, 73, 17, Placed::Right);
  PlayGifButn = MakeSpeedButton("", TGlyph::Play, p, "PlayGifButn");
  PlayGifButn->setToolTip("Play");
  Place(PlayGifButn, 681, 5, 23, 22, Placed::Right);
  StopGifButn = MakeSpeedButton("", TGlyph::Stop, p, "StopGifButn");
  StopGifButn->setToolTip("Stop");
  Place(StopGifButn, 705, 5, 23, 22, Placed::Right);

  // The free stretch between Clear and Play Loop says what the last run wrote.
  StatusLine = MakeLabel("", p, "StatusLine");
  StatusLine->setTextFormat(Qt::PlainText);
  Place(StatusLine, 272, 5, 268, 22, Placed::Stretch);
  bViewResult = MakeSpeedButton("", TGlyph::ViewResult, p, "bViewResult");
  bViewResult->setToolTip("Play the written file");
  bViewResult->setEnabled(false);
  Place(bViewResult, 546, 5, 23, 22, Placed::Right);
  bShowResult = MakeSpeedButton("", TGlyph::ShowFolder, p, "bShowResult");
  bShowResult->setToolTip("Show the written file in its folder");
  bShowResult->setEnabled(false);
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
  PathEdit1->setFixedHeight(19);
  Label11 = MakeLabel("Output file:", p, "Label11");
  Place(Label11, 8, 42, -1, -1);
  Edit1 = new QLineEdit("FileName", p);
  Edit1->setObjectName("Edit1");
  Place(Edit1, 88, 40, 205, 21);
  ProgressBar2 = new QProgressBar(p);
  ProgressBar2->setObjectName("ProgressBar2");
  ProgressBar2->setTextVisible(false);
  ProgressBar2->setRange(0, 100);
  ProgressBar2->setValue(0);
  Place(ProgressBar2, 302, 40, 280, 21, Placed::Stretch);
  bConvert = MakeButton("Create", p, "bConvert");
  bConvert->setEnabled(false);
  Place(bConvert, 591, 39, 65, 22, Placed::Right);
  sbBreak = MakeButton("Break", p, "sbBreak");
  sbBreak->setEnabled(false);
  Place(sbBreak, 663, 39, 65, 22, Placed::Right);

  connect(PathEdit1, &TPathEdit::Change, this, &TForm1::PathEdit1Change);
  connect(bConvert, &QPushButton::clicked, this, &TForm1::bConvertClick);
  connect(sbBreak, &QPushButton::clicked, this, &TForm1::pmBreak1Click);
  connect(SpeedButton1, &QToolButton::clicked, this, &TForm1::SpeedButton1Click);
  connect(sbAbout, &QToolButton::clicked, this, &TForm1::sbAboutClick);
}

void TForm1::BuildMenu() {
  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName("PopupMenu1");
  pmAddFiles1 = MakeAction(PopupMenu1, "AddFile(s)", QKeySequence(Qt::CTRL | Qt::Key_O), "pmAddFiles1");
  N4 = MakeSeparator(PopupMenu1, "N4");
  pmDelay1 = PopupMenu1->addMenu("Delay time");
  pmDelay1->setObjectName("pmDelay1");
  pmSetforselectedimage1 = MakeAction(pmDelay1, "Set for selected image", QKeySequence(Qt::Key_F9),
                                      "pmSetforselectedimage1");
  pmSetforallimage1 = MakeAction(pmDelay1, "Set for all image", QKeySequence(Qt::Key_F10), "pmSetforallimage1");
  N1 = MakeSeparator(PopupMenu1, "N1");
  pmPlay1 = MakeAction(PopupMenu1, "Play", QKeySequence(Qt::Key_F11), "pmPlay1");
  pmStop1 = MakeAction(PopupMenu1, "Stop", QKeySequence(Qt::Key_F12), "pmStop1");
  N2 = MakeSeparator(PopupMenu1, "N2");
  pmRemove1 = MakeAction(PopupMenu1, "Remove", QKeySequence(Qt::CTRL | Qt::Key_Delete), "pmRemove1");
  pmClear1 = MakeAction(PopupMenu1, "Clear", QKeySequence(Qt::SHIFT | Qt::Key_Delete), "pmClear1");
  pmUndo1 = MakeAction(PopupMenu1, "Undo", QKeySequence(Qt::CTRL | Qt::Key_Z), "pmUndo1");
  pmRedo1 = MakeAction(PopupMenu1, "Redo", QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), "pmRedo1");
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

  for (QAction* a : {pmSetforselectedimage1, pmSetforallimage1, pmPlay1, pmStop1, pmRemove1, pmClear1, pmConvert1,
                     pmBreak1, pmViewResult1, pmShowResult1, pmUndo1, pmRedo1})
    a->setEnabled(false);
  // The shortcuts work wherever the focus is inside the window.
  for (QAction* a : {pmAddFiles1, pmSetforselectedimage1, pmSetforallimage1, pmPlay1, pmStop1, pmRemove1, pmClear1,
                     pmConvert1, pmBreak1, pmViewResult1, pmShowResult1, pmUndo1, pmRedo1, pmAbout1, pmQuit1}) {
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

bool TForm1::eventFilter(QObject* watched, QEvent* e) {
  if (watched == ThumbView1 && StripEvent(e)) return true;
  if (e->type() == QEvent::ShortcutOverride) {
    auto* ke = static_cast<QKeyEvent*>(e);
    // Esc belongs to whatever is open on top of the window (a drop-down list, a
    // menu, a dialog): it closes that, and the Quit shortcut must not see it.
    if (ke->key() == Qt::Key_Escape && ke->modifiers() == Qt::NoModifier) {
      QWidget* modal = QApplication::activeModalWidget();
      if (QApplication::activePopupWidget() || (modal && modal != this)) {
        e->accept();
        return true;
      }
    }
    // In the window's edits the window's commands come first (see BuildMenu).
    auto* w = qobject_cast<QWidget*>(watched);
    if (w && w->window() == this) {
      const QKeySequence pressed(ke->keyCombination());
      for (QAction* a : actions()) {
        if (!a->isEnabled() || !a->shortcuts().contains(pressed)) continue;
        // Undo and redo of an edit that has its own come first.
        if (a == pmUndo1 || a == pmRedo1) {
          const bool undo = a == pmUndo1;
          if (auto* line = qobject_cast<QLineEdit*>(w); line && (undo ? line->isUndoAvailable() : line->isRedoAvailable()))
            continue;
          if (auto* text = qobject_cast<QPlainTextEdit*>(w);
              text && (undo ? text->document()->isUndoAvailable() : text->document()->isRedoAvailable()))
            continue;
        }
        return true;
      }
    }
  }
  return QWidget::eventFilter(watched, e);
}

void TForm1::ApplyPlacement() {
  for (const Placed& p : placed_) {
    QWidget* parent = p.widget->parentWidget();
    // Group boxes were laid out for their own design width, the panels for theirs.
    int designParent = p.designWidth;
    if (parent == GroupBox5 || parent == GroupBox2) designParent = 370;
    if (parent == GroupBox4) designParent = 345;
    const int delta = parent->width() - designParent;
    QRect r(p.x, p.y, p.w, p.h);
    if (p.anchor == Placed::Stretch) r.setWidth(std::max(0, p.w + delta));
    if (p.anchor == Placed::Right) r.moveLeft(p.x + delta);
    p.widget->setGeometry(r);
  }
}

void TForm1::resizeEvent(QResizeEvent* e) {
  const int w = width() - 2 * kBorder;
  const int h = height() - 2 * kBorder;
  Panel1->setGeometry(kBorder, kBorder, w, kTopPanelHeight);
  Panel3->setGeometry(kBorder, kBorder + h - kOutputPanelHeight, w, kOutputPanelHeight);
  Panel2->setGeometry(kBorder, Panel3->y() - kButtonPanelHeight, w, kButtonPanelHeight);
  ThumbView1->setGeometry(kBorder, kBorder + kTopPanelHeight, w,
                          std::max(0, Panel2->y() - kBorder - kTopPanelHeight));
  // Group boxes first (they are placed in the panels), then what they hold.
  ApplyPlacement();
  ApplyPlacement();
  ElideStatus();
  QWidget::resizeEvent(e);
}

void TForm1::contextMenuEvent(QContextMenuEvent* e) {
  // Here the menu opens on the press: its release goes to the menu, not to the
  // view, so the drag that the press started ends now rather than on the next
  // hover over the strip.
  ThumbView1->Tag = 0;
  EndMoveRecord();
  PopupMenu1->popup(e->globalPos());
}

// ---------------------------------------------------------------------------
// start-up, show, close

void TForm1::FormCreate() {
  pmQuit1->setShortcut(QKeySequence(Qt::Key_Escape));
  // Esc reaches the shortcut map from lists, menus and dialogs opened over the
  // window too: the filter hands it to them first (see eventFilter).
  if (qApp) qApp->installEventFilter(this);
}

void TForm1::FormShow() {
  // The output folder, name, delay and depth of the last session (see LoadSettings).
  LoadSettings();
  GifVersBox->setCurrentIndex(0);
  GifActBox->setCurrentIndex(0);
  ThumbView1->SetThumbnailsBorderWidth(1);
  ThumbView1->SetThumbnailsBorderColor(clAppWorkSpace);
}

void TForm1::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (!shownOnce_) {
    shownOnce_ = true;
    FormShow();
    Edit1->setFocus();
  }
}

void TForm1::moveEvent(QMoveEvent* e) {
  QWidget::moveEvent(e);
  QScreen* s = screen();
  if (snapping_ || !isWindow() || !s || (windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))) return;
  const QRect frame = frameGeometry();
  const QPoint to = SnapToEdges(frame, s->availableGeometry());
  if (to == frame.topLeft()) return;
  snapping_ = true;
  move(to);
  snapping_ = false;
}

bool TForm1::FormCloseQuery() {
  if (ThumbView1->Animating()) ThumbView1->SetAnimating(false);
  // A running creation stops after its present frame, as with Break: the file then
  // holds the frames written so far and is a whole GIF.
  if (converting_) Tag = 1;
  return true;
}

void TForm1::closeEvent(QCloseEvent* e) {
  if (!FormCloseQuery()) {
    e->ignore();
    return;
  }
  e->accept();
  SaveSettings();
  if (AboutBox) AboutBox->hide();
  if (ResultWindow) ResultWindow->hide();
  emit Closed();
}

void TForm1::sbAboutClick() {
  if (!AboutBox) {
    AboutBox = new TAboutBox(this);
    AboutBox->setWindowFlag(Qt::Window);
  }
  AboutBox->show();
  AboutBox->raise();
  AboutBox->activateWindow();
}

// ---------------------------------------------------------------------------
// command states

void TForm1::EnableButton_False() {
  for (QWidget* w : {static_cast<QWidget*>(bConvert), static_cast<QWidget*>(bClear),
                     static_cast<QWidget*>(bSetDelayAll), static_cast<QWidget*>(bRemove),
                     static_cast<QWidget*>(bSetDelayOne), static_cast<QWidget*>(sbBreak)})
    w->setEnabled(false);
  for (QAction* a : {pmConvert1, pmPlay1, pmStop1, pmClear1, pmSetforallimage1, pmRemove1, pmSetforselectedimage1,
                     pmBreak1})
    a->setEnabled(false);
}

void TForm1::EnableButton_True() {
  for (QWidget* w : {static_cast<QWidget*>(bConvert), static_cast<QWidget*>(bClear),
                     static_cast<QWidget*>(bSetDelayAll)})
    w->setEnabled(true);
  for (QAction* a : {pmConvert1, pmPlay1, pmStop1, pmClear1, pmSetforallimage1}) a->setEnabled(true);
}

void TForm1::SetSelectedOnly(bool on) {
  bSetDelayOne->setEnabled(on);
  bRemove->setEnabled(on);
  pmSetforselectedimage1->setEnabled(on);
  pmRemove1->setEnabled(on);
}

// While frames are being added or written, nothing may change the list under the
// running loop: the view and Add file(s) stay off until the loop is done.
void TForm1::SetListCommandsBlocked(bool blocked) {
  SpeedButton1->setEnabled(!blocked);
  pmAddFiles1->setEnabled(!blocked);
  ThumbView1->setEnabled(!blocked);
  History->Blocked = blocked;
  UpdateHistoryCommands();
}

void TForm1::UpdateHistoryCommands() {
  const QUndoStack& stack = History->Stack();
  const bool free = !History->Blocked;
  pmUndo1->setEnabled(free && stack.canUndo());
  pmRedo1->setEnabled(free && stack.canRedo());
  pmUndo1->setText(stack.canUndo() ? "Undo " + stack.undoText() : QStringLiteral("Undo"));
  pmRedo1->setText(stack.canRedo() ? "Redo " + stack.redoText() : QStringLiteral("Redo"));
}

void TForm1::HistoryChanged(const std::vector<int>& frames) {
  const int n = ThumbView1->CountImages();
  if (!frames.empty()) SelectFrames(frames, frames.front());
  if (n == 0) {
    EnableButton_False();
  } else {
    EnableButton_True();
    SetSelectedOnly(!SelectedFrames().empty());
  }
  SetCounter(n);
}

void TForm1::BeginMoveRecord() { pressSerials_ = FrameSerials(*ThumbView1); }

void TForm1::EndMoveRecord() {
  if (pressSerials_.empty()) return;
  History->Moved(pressSerials_, SelectedFrames());
  pressSerials_.clear();
}

void TForm1::SetCounter(int n) { PanelFrame->setText(QStringLiteral("frames: %1").arg(n)); }

int TForm1::DelayBoxValue() const {
  bool ok = false;
  const qlonglong typed = SpinEdit1->text().trimmed().toLongLong(&ok);
  if (!ok) return 0;
  // A number beyond the box's range counts as the nearest end, and the box shows it.
  const int v = int(std::clamp<qlonglong>(typed, SpinEdit1->minimum(), SpinEdit1->maximum()));
  if (v != typed) SpinEdit1->setValue(v);
  return v;
}

QStringList TForm1::MemoLines() const {
  const QString text = Memo1->toPlainText();
  if (text.isEmpty()) return {};
  QStringList lines = text.split('\n');
  if (lines.size() > 1 && lines.last().isEmpty()) lines.removeLast();
  return lines;
}

// ---------------------------------------------------------------------------
// frame list commands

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
    for (QWidget* w : {static_cast<QWidget*>(bConvert), static_cast<QWidget*>(bClear)}) w->setEnabled(false);
    for (QAction* a : {pmPlay1, pmStop1, pmClear1, pmConvert1}) a->setEnabled(false);
    // A second Add from inside this one (through the processed events) would
    // interleave two files' frames: keep Add off until this one is done.
    SpeedButton1->setEnabled(false);
    pmAddFiles1->setEnabled(false);
    History->Blocked = true;
    UpdateHistoryCommands();
    // A long clip takes a while: Break stops the file being read (its frames so
    // far stay) and the files after it, Clear does the same and then empties the
    // strip. Both take effect between two frames.
    adding_ = true;
    stopAdding_ = false;
    clearAfterAdd_ = false;
    for (QWidget* w : {static_cast<QWidget*>(sbBreak), static_cast<QWidget*>(bClear)}) w->setEnabled(true);
    for (QAction* a : {pmBreak1, pmClear1}) a->setEnabled(true);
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
        } else if (!missing.isEmpty())
          failures << f + ": cannot be read (" + missing + ")";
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
    for (QWidget* w : {static_cast<QWidget*>(sbBreak), static_cast<QWidget*>(bClear)}) w->setEnabled(false);
    for (QAction* a : {pmBreak1, pmClear1}) a->setEnabled(false);
    // After an error the window comes back as after a normal end, with what was added.
    if (failures.isEmpty() || ThumbView1->CountImages() > 0) EnableButton_True();
    // Add selected the former last frame only to place the new frames behind it: the
    // user chose nothing, so Remove and Set for selected must not act on it.
    ThumbView1->DropSelection();
    SetSelectedOnly(false);
    SetCounter(ThumbView1->CountImages());
    ThumbView1->setEnabled(true);
    SpeedButton1->setEnabled(true);
    pmAddFiles1->setEnabled(true);
    History->Blocked = false;
    UpdateHistoryCommands();
    if (clearAfterAdd_) {
      clearAfterAdd_ = false;
      bClearClick();
    }
    if (!failures.isEmpty()) {
      ProgressBar1->setValue(0);
      ThumbView1->Relayout();
      ReportError((partly ? QStringLiteral("Not every image can be read:\n\n")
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

void TForm1::bRemoveClick() {
  const std::vector<int> sel = SelectedFrames();
  if (sel.empty()) return;
  History->Remove(sel);
  const int n = ThumbView1->CountImages();
  // After several frames went, the one now in the place of the first is selected.
  if (sel.size() > 1 && n > 0) SelectFrames({std::min(sel.front(), n - 1)}, std::min(sel.front(), n - 1));
  if (n == 0) EnableButton_False();
  SetCounter(ThumbView1->CountImages());
}

void TForm1::bClearClick() {
  if (adding_) {
    stopAdding_ = clearAfterAdd_ = true;
    return;
  }
  ThumbView1->SetAnimating(false);
  ThumbView1->SetDisplayMode(mdGrid);
  // Every frame goes and the memo is emptied, as one step that Undo brings back.
  History->Clear(Memo1);
  EnableButton_False();
  Creation->Reset();
  SetCounter(ThumbView1->CountImages());
  bRemove->setEnabled(false);
  pmRemove1->setEnabled(false);
}

void TForm1::bSetDelayOneClick() {
  const std::vector<int> sel = SelectedFrames();
  if (sel.empty()) return;
  History->SetDelays(sel, std::to_string(DelayBoxValue()));
}

void TForm1::bSetDelayAllClick() {
  const int n = ThumbView1->CountImages();
  if (n == 0) return;
  std::vector<int> all(static_cast<size_t>(n));
  std::iota(all.begin(), all.end(), 0);
  History->SetDelays(all, std::to_string(DelayBoxValue()));
  ThumbView1->setFocus();
}

void TForm1::ThumbView1ImageSelect() {
  const int sel = ThumbView1->SelectedIndex();
  if (sel == -1) {
    // A Ctrl-click that takes the current frame out may leave others selected.
    SetSelectedOnly(!SelectedFrames().empty() && !converting_);
    return;
  }
  SetSelectedOnly(true);
  // Playback (Play) keeps Remove off while it runs; a run keeps the list fixed.
  if (converting_) {
    bRemove->setEnabled(false);
    pmRemove1->setEnabled(false);
  }
  const std::string path = SourceTagPath(ThumbView1->BottomCaptionOf(sel)->Text());
  TImageIO& io = Creation->ImageHolder1().IO();
  try {
    io.LoadFromFile(path);
  } catch (const std::exception& e) {
    ReportError(QString::fromUtf8(e.what()));
    return;
  }
  const TIOParamsVals& r = io.ParamRecord();
  if (AutoBits->isChecked()) {
    TrackBar1->setValue(std::clamp(r.BitsPerSample, TrackBar1->minimum(), TrackBar1->maximum()));
    TrackBar2->setValue(std::clamp(r.SamplesPerPixel, TrackBar2->minimum(), TrackBar2->maximum()));
  }
  // Files that store output choices (a GIF's comment lines and disposal action) show them.
  if (IEIdentityOf(r.FileFormat).CarriesOutputChoices()) {
    QStringList lines;
    for (const std::string& l : r.GIF_CommentLines) lines << QString::fromStdString(l);
    Memo1->setPlainText(lines.join('\n'));
    if (r.GIF_Action <= 3) GifActBox->setCurrentIndex(r.GIF_Action);
  }
}

void TForm1::ThumbView1MouseDown(int, int) {
  ThumbView1->Tag = 1;
  groupDrag_ = false;
  BeginMoveRecord();
}

void TForm1::ThumbView1MouseMove(int x, int y) {
  if (ThumbView1->Tag != 1) return;
  dragPoint_ = QPoint(x, y);
  DragTo(x, y);
  // Near an edge the strip scrolls on its own, faster the closer the pointer is.
  constexpr int kEdge = 40;
  const int w = ThumbView1->ClientWidth();
  autoScrollStep_ = x < kEdge ? -std::max(4, (kEdge - x) / 2) : (x > w - kEdge ? std::max(4, (x - (w - kEdge)) / 2) : 0);
  if (autoScrollStep_ != 0 && !autoScroll_.isActive()) autoScroll_.start();
  if (autoScrollStep_ == 0) autoScroll_.stop();
}

void TForm1::ThumbView1MouseUp(int, int) {
  ThumbView1->Tag = 0;
  autoScroll_.stop();
  if (groupDrag_ && collapseOnRelease_) {
    // A click on one of several selected frames, without dragging, selects it alone.
    for (int i = 0; i < ThumbView1->CountImages(); ++i)
      if (ThumbView1->EntryOf(i)->serial == dragSerial_) SelectFrames({i}, i);
  }
  groupDrag_ = collapseOnRelease_ = false;
  EndMoveRecord();
}

void TForm1::AutoBitsClick() {
  const bool manual = !AutoBits->isChecked();
  for (QWidget* w : {static_cast<QWidget*>(Label2), static_cast<QWidget*>(Label3),
                     static_cast<QWidget*>(TrackBar1), static_cast<QWidget*>(TrackBar2)})
    w->setEnabled(manual);
}

void TForm1::PathEdit1Change() {
  const QString path = PathEdit1->Path();
  if (path.isEmpty() || path.endsWith('/')) return;
  // Keep the caret where the user is typing, in front of the added separator.
  const int caret = PathEdit1->Edit()->cursorPosition();
  PathEdit1->SetPath(path + '/');
  PathEdit1->Edit()->setCursorPosition(caret);
}

void TForm1::pmBreak1Click() {
  Tag = 1;
  if (adding_) stopAdding_ = true;
}

void TForm1::pmQuit1Click() {
  Tag = 1;
  close();
}

// ---------------------------------------------------------------------------
// playback

void TForm1::PlayGifButnClick() {
  ThumbView1->ShowFrame(0);
  const int n = ThumbView1->CountImages();
  if (n < 2) return;
  const int box = DelayBoxValue();
  for (int i = 0; i < n; ++i) {
    TIEMText* info = ThumbView1->InfoCaptionOf(i);
    bool ok = false;
    const int ms = QString::fromStdString(info->Text()).trimmed().toInt(&ok);
    if (!info->Text().empty()) {
      ThumbView1->SetDelayOf(i, ok ? ms : 0);
    } else {
      ThumbView1->SetDelayOf(i, box);
      info->AssignText(std::to_string(box));
      ThumbView1->RepaintImage(i);
    }
    if (TIOParamsVals* rec = MultiImageIO1->ParamsOf(i)) rec->GIF_FrameDelay = ThumbView1->DelayOf(i) / 10;
  }
  ThumbView1->LoopAnimation = CBLoop->isChecked();
  if (ThumbView1->Animating()) {
    ThumbView1->SetAnimating(false);
    ThumbView1->SetDisplayMode(mdGrid);
  } else {
    ThumbView1->SetAnimating(true);
    if (bRemove->isEnabled() && bSetDelayOne->isEnabled()) bRemove->setEnabled(false);
  }
}

void TForm1::StopGifButnClick() {
  ThumbView1->SetAnimating(false);
  ThumbView1->SetDisplayMode(mdGrid);
}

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
  const QString target = folder + Edit1->text() + ".GIF";
  if (AskBeforeReplacing && ThumbView1->CountImages() > 0 && !Edit1->text().isEmpty() && QFileInfo(target).isFile()) {
    QMessageBox box(QMessageBox::Question, "Tavrelo",
                    QStringLiteral("%1 already exists in %2.\nDo you want to replace it?")
                        .arg(QFileInfo(target).fileName(), folder),
                    QMessageBox::Cancel, this);
    box.setObjectName("ReplaceFile");
    QPushButton* replace = box.addButton("Replace", QMessageBox::AcceptRole);
    box.setDefaultButton(replace);
    auto* dontAsk = new QCheckBox("Don't ask again", &box);
    dontAsk->setObjectName("DontAskAgain");
    box.setCheckBox(dontAsk);
    box.exec();
    const bool yes = box.clickedButton() ? box.clickedButton() == replace : box.result() == QDialog::Accepted;
    if (!yes) return;
    if (dontAsk->isChecked()) AskBeforeReplacing = false;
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

  pmBreak1->setEnabled(true);
  sbBreak->setEnabled(true);
  Tag = 0;
  converting_ = true;
  // The file may be written over: the result window lets go of it.
  if (ResultWindow) ResultWindow->Release();
  SetListCommandsBlocked(true);

  TCreationOptions options;
  options.OutputFolder = PathEdit1->Path().toStdString();
  options.OutputName = Edit1->text().toStdString();
  options.Action = std::max(0, action);
  options.AutoBits = AutoBits->isChecked();
  options.BitsPerSample = TrackBar1->value();
  options.SamplesPerPixel = TrackBar2->value();
  options.DelayBoxMs = DelayBoxValue();
  for (const QString& l : lines) options.CommentLines.push_back(l.toStdString());
  OutputOptions.ApplyTo(options);

  std::vector<TFrameEntry> frames = CollectFrames(*MultiImageIO1);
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
  converting_ = false;
  SetListCommandsBlocked(false);
  if ((result.Status == TCreationStatus::ReadError || result.Status == TCreationStatus::WriteError) &&
      error.isEmpty())
    error = QString::fromStdString(result.Error);
  // Frame differences and another loop count: a rewrite of the finished file,
  // which stays as the run wrote it when the rewrite cannot be made.
  QString rewriteProblem;
  if (error.isEmpty() && OutputOptions.NeedsRewrite() &&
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
  pmBreak1->setEnabled(false);
  sbBreak->setEnabled(false);
  ReportResult(result, count);
  if (!problems.isEmpty()) {
    const QString file = QString::fromStdString(result.OutputFile);
    const QString head = !error.isEmpty() ? "Creating " + file + " stopped:"
                                          : file + " was written without these frames:";
    ReportError(head + "\n\n" + problems.join('\n'));
    return;
  }
  if (!rewriteProblem.isEmpty()) {
    ReportError(rewriteProblem);
    return;
  }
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
  for (QWidget* w : {static_cast<QWidget*>(bViewResult), static_cast<QWidget*>(bShowResult)}) w->setEnabled(written);
  pmViewResult1->setEnabled(written);
  pmShowResult1->setEnabled(written);
  if (!written) {
    SetStatus(file.isEmpty() ? "Nothing written" : "Nothing written: ", file);
    return;
  }
  // What the file holds, counted in the file itself.
  const int frames = CountGIFFrames(file.toStdString());
  const QString size = QLocale::c().formattedDataSize(info.size(), 1, QLocale::DataSizeTraditionalFormat);
  QString lead;
  if (result.Broken())
    lead = QStringLiteral("Stopped after %1 of %2 frames, ").arg(frames).arg(count);
  else if (frames != count)
    lead = QStringLiteral("%1 of %2 frames, ").arg(frames).arg(count);
  else
    lead = frames == 1 ? QStringLiteral("1 frame, ") : QStringLiteral("%1 frames, ").arg(frames);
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

void TForm1::ViewResultClick() {
  if (resultFile_.isEmpty()) return;
  if (!ResultWindow) {
    ResultWindow = new TResultWindow(this);
    ResultWindow->setFont(font());
  }
  ResultWindow->Open(resultFile_);
  ResultWindow->show();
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
  QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(resultFile_).absolutePath()));
}

// ---------------------------------------------------------------------------
// selection, navigation and dragging on the strip

std::vector<int> TForm1::SelectedFrames() const {
  std::vector<int> out;
  if (ThumbView1->EnableMultiSelect) out = ThumbView1->MultiSelected();
  if (ThumbView1->SelectedIndex() >= 0) out.push_back(ThumbView1->SelectedIndex());
  const int n = ThumbView1->CountImages();
  out.erase(std::remove_if(out.begin(), out.end(), [n](int i) { return i < 0 || i >= n; }), out.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void TForm1::SelectFrames(const std::vector<int>& frames, int current) {
  ThumbView1->SetMultiSelected(frames, current);
  ThumbView1ImageSelect();
}

void TForm1::ScrollToFrame(int i) {
  if (i < 0 || i >= ThumbView1->CountImages()) return;
  const int left = ThumbView1->CellLeft(i), hb = ThumbView1->HorizBorder();
  const int right = left + ThumbView1->ThumbWidth() + hb;
  if (left - hb < 0)
    ThumbView1->SetViewX(ThumbView1->ScrollX() + left - hb);
  else if (right > ThumbView1->ClientWidth())
    ThumbView1->SetViewX(ThumbView1->ScrollX() + right - ThumbView1->ClientWidth());
}

bool TForm1::StripEvent(QEvent* e) {
  switch (e->type()) {
    case QEvent::Wheel: {
      // The strip is one row: the wheel moves along it, one cell per notch.
      auto* we = static_cast<QWheelEvent*>(e);
      int d = we->angleDelta().y();
      if (d == 0) d = we->angleDelta().x();
      if (d != 0 && !ThumbView1->Animating())
        ThumbView1->SetViewX(ThumbView1->ScrollX() - d * (ThumbView1->ThumbWidth() + ThumbView1->HorizBorder()) / 120);
      we->accept();
      return true;
    }
    case QEvent::KeyPress: {
      auto* ke = static_cast<QKeyEvent*>(e);
      if (!ThumbView1->isEnabled() || ThumbView1->Animating()) return false;
      return StripKey(ke->key(), ke->modifiers());
    }
    case QEvent::MouseButtonPress: {
      auto* me = static_cast<QMouseEvent*>(e);
      if (me->button() != Qt::LeftButton) return false;
      if (!(me->modifiers() & Qt::ShiftModifier)) shiftAnchor_ = -1;
      if (me->modifiers() != Qt::NoModifier || !ThumbView1->isEnabled() || ThumbView1->Animating()) return false;
      const QPoint c = ThumbView1->ToClient(me->position().toPoint());
      const int i = ThumbView1->IndexAt(c.x(), c.y());
      const std::vector<int> sel = SelectedFrames();
      if (sel.size() < 2 || !std::binary_search(sel.begin(), sel.end(), i)) return false;
      // A press on one of several selected frames keeps them all: they move together.
      ThumbView1->setFocus(Qt::MouseFocusReason);
      ThumbView1->Tag = 1;
      groupDrag_ = collapseOnRelease_ = true;
      dragSerial_ = ThumbView1->EntryOf(i)->serial;
      BeginMoveRecord();
      return true;
    }
    case QEvent::DragEnter:
    case QEvent::DragMove: {
      auto* de = static_cast<QDragMoveEvent*>(e);
      if (de->mimeData()->hasUrls() && SpeedButton1->isEnabled()) de->acceptProposedAction();
      else de->ignore();
      return true;
    }
    case QEvent::Drop: {
      auto* de = static_cast<QDropEvent*>(e);
      if (!de->mimeData()->hasUrls()) return false;
      de->acceptProposedAction();
      const QPoint c = ThumbView1->ToClient(de->position().toPoint());
      const QList<QUrl> urls = de->mimeData()->urls();
      const int at = DropIndexAt(c.x(), c.y());
      // The file manager waits for the drop to return: add after it.
      QTimer::singleShot(0, this, [this, urls, at] { AddDropped(urls, at); });
      return true;
    }
    default: return false;
  }
}

bool TForm1::StripKey(int key, Qt::KeyboardModifiers mods) {
  const int n = ThumbView1->CountImages();
  if (n == 0) return false;
  const bool shift = mods & Qt::ShiftModifier;
  const int s = ThumbView1->SelectedIndex();
  if (key == Qt::Key_A && mods == Qt::ControlModifier) {
    std::vector<int> all(static_cast<size_t>(n));
    std::iota(all.begin(), all.end(), 0);
    SelectFrames(all, s >= 0 ? s : 0);
    return true;
  }
  if (mods & ~(Qt::ShiftModifier | Qt::KeypadModifier)) return false;
  const int page = std::max(1, ThumbView1->ClientWidth() / (ThumbView1->ThumbWidth() + ThumbView1->HorizBorder()));
  int target;
  switch (key) {
    case Qt::Key_Home: target = 0; break;
    case Qt::Key_End: target = n - 1; break;
    case Qt::Key_PageUp: target = s < 0 ? 0 : s - page; break;
    case Qt::Key_PageDown: target = s < 0 ? 0 : s + page; break;
    case Qt::Key_Left:
    case Qt::Key_Up:
      if (!shift || s < 0) return false;  // a plain arrow is the view's own
      target = s - 1;
      break;
    case Qt::Key_Right:
    case Qt::Key_Down:
      if (!shift || s < 0) return false;
      target = s + 1;
      break;
    default: return false;
  }
  target = std::clamp(target, 0, n - 1);
  if (shift) {
    // Shift extends (or shrinks) a run of frames from where it started.
    if (shiftAnchor_ < 0 || shiftAnchor_ >= n) shiftAnchor_ = s >= 0 ? s : target;
    std::vector<int> run;
    for (int i = std::min(shiftAnchor_, target); i <= std::max(shiftAnchor_, target); ++i) run.push_back(i);
    SelectFrames(run, target);
  } else {
    shiftAnchor_ = -1;
    SelectFrames({target}, target);
  }
  ScrollToFrame(target);
  return true;
}

void TForm1::ApplyOrder(const std::vector<int>& order) { ReorderFrames(*ThumbView1, order); }

void TForm1::MoveSelectedTo(int target) {
  const int n = ThumbView1->CountImages();
  if (target < 0 || target >= n) return;
  const std::vector<int> sel = SelectedFrames();
  int anchor = -1;
  for (int i : sel)
    if (ThumbView1->EntryOf(i)->serial == dragSerial_) anchor = i;
  if (anchor < 0 || anchor == target) return;
  const int a = int(std::find(sel.begin(), sel.end(), anchor) - sel.begin());
  std::vector<int> rest;
  for (int i = 0; i < n; ++i)
    if (!std::binary_search(sel.begin(), sel.end(), i)) rest.push_back(i);
  const int p = std::clamp(target - a, 0, int(rest.size()));
  std::vector<int> order(rest.begin(), rest.begin() + p);
  order.insert(order.end(), sel.begin(), sel.end());
  order.insert(order.end(), rest.begin() + p, rest.end());
  std::vector<int> same(static_cast<size_t>(n));
  std::iota(same.begin(), same.end(), 0);
  if (order == same) return;
  ApplyOrder(order);
  std::vector<int> moved(sel.size());
  std::iota(moved.begin(), moved.end(), p);
  ThumbView1->SetMultiSelected(moved, p + a);
  collapseOnRelease_ = false;
}

void TForm1::DragTo(int x, int y) {
  const int target = ThumbView1->IndexAt(x, y);
  if (groupDrag_)
    MoveSelectedTo(target);
  else
    ThumbView1->Relocate(ThumbView1->SelectedIndex(), target);
}

void TForm1::AutoScrollTick() {
  if (ThumbView1->Tag != 1 || autoScrollStep_ == 0) {
    autoScroll_.stop();
    return;
  }
  const int before = ThumbView1->ScrollX();
  ThumbView1->SetViewX(before + autoScrollStep_);
  if (ThumbView1->ScrollX() != before) DragTo(dragPoint_.x(), dragPoint_.y());
}

// ---------------------------------------------------------------------------
// drops

int TForm1::DropIndexAt(int x, int) const {
  const int n = ThumbView1->CountImages();
  for (int i = 0; i < n; ++i)
    if (x < ThumbView1->CellLeft(i) + ThumbView1->ThumbWidth() / 2) return i;
  return n;
}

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

namespace {
// Files of a dropped folder that are pictures or videos this program reads.
bool IsPicture(const QString& path) { return IEIdentifyFile(path.toStdString()).Known(); }
}  // namespace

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
      } else {
        files << path;
      }
    } else if (url.scheme() == "http" || url.scheme() == "https") {
      QString error;
      const QString local = FetchPicture(url, error);
      if (local.isEmpty())
        failures << url.toString() + ": " + error;
      else
        files << local;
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
