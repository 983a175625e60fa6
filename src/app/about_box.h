// SPDX-License-Identifier: GPL-3.0-or-later
// The About window: modeless, created once at start-up and only shown and hidden.
#pragma once

#include <QDialog>

class QPushButton;

namespace tavrelo {

class TAboutBox : public QDialog {
  Q_OBJECT
 public:
  explicit TAboutBox(QWidget* parent = nullptr);

  QPushButton* OKButton() const { return okButton_; }

 public slots:
  void OKButtonClick();

 private:
  QPushButton* okButton_;
};

}  // namespace tavrelo
