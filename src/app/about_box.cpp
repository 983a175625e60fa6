// SPDX-License-Identifier: GPL-3.0-or-later
#include "app/about_box.h"

#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include "app/glyphs.h"
#include "tavrelo_version.h"

namespace tavrelo {

namespace {

// Builds a fixed 234 x 186 About dialog by hand: a raised panel holds the program icon and
// absolutely placed labels, each sized to its text, with an OK button below the panel. DialogFont
// lists fallback families, and Qt uses the first one installed. The dialog is not modal and is
// centred on the primary screen when built. OK only hides it, so the same instance can be shown
// again.
QFont DialogFont(int pixelHeight, bool bold) {
  QFont f;
  f.setFamilies({"MS Sans Serif", "Nimbus Sans", "DejaVu Sans"});
  f.setPixelSize(pixelHeight);
  f.setBold(bold);
  return f;
}

// Places the label at x, y and lets adjustSize fit it to its text, so no width is passed; the font
// is set first because adjustSize measures with the current font.
QLabel* AddLabel(QWidget* parent, const QString& text, int x, int y, const QFont& font) {
  auto* l = new QLabel(text, parent);
  l->setFont(font);
  l->move(x, y);
  l->adjustSize();
  return l;
}

}  // namespace

TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent) {
  setObjectName("AboutBox");
  setWindowTitle("About");
  setModal(false);
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setFixedSize(234, 186);
  setFont(DialogFont(11, false));

  auto* panel = new QFrame(this);
  panel->setObjectName("Panel1");
  panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
  panel->setLineWidth(2);
  panel->setGeometry(8, 8, 217, 137);

  auto* icon = new QLabel(panel);
  icon->setObjectName("ProgramIcon");
  icon->setPixmap(ProgramIconPixmap(32));
  icon->setGeometry(16, 16, 32, 32);

  AddLabel(panel, "Tavrelo", 75, 16, DialogFont(16, true))->setObjectName("ProductName");
  // font() is the dialog's 11-pixel regular font set above, so these labels depend on that setFont
  // call coming first.
  AddLabel(panel, QStringLiteral("Version ") + QString::fromLatin1(kTavreloVersion), 77, 40, font())
      ->setObjectName("Version");
  AddLabel(panel, "Pictures and video frames to GIF", 8, 64, font())->setObjectName("Copyright");
  auto* comments = new QLabel("Program for making GIF files.", panel);
  comments->setObjectName("Comments");
  comments->setFont(DialogFont(13, true));
  comments->setWordWrap(true);
  comments->setGeometry(8, 104, 201, 28);

  okButton_ = new QPushButton("OK", this);
  okButton_->setObjectName("OKButton");
  okButton_->setFont(DialogFont(11, true));
  okButton_->setGeometry(79, 152, 75, 25);
  okButton_->setDefault(true);
  okButton_->setAutoDefault(true);
  connect(okButton_, &QPushButton::clicked, this, &TAboutBox::OKButtonClick);

  // Centres on the screen's available area, which leaves out task bars; with no primary screen,
  // the window system's own placement stays.
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect r(QPoint(0, 0), size());
    r.moveCenter(screen->availableGeometry().center());
    move(r.topLeft());
  }
}

// Hides rather than closes, keeping the dialog and its widgets for the next showing.
void TAboutBox::OKButtonClick() { hide(); }

}  // namespace tavrelo
