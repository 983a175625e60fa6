// SPDX-License-Identifier: GPL-3.0-or-later
// Button glyphs and the program icon, drawn in code so they stay sharp and need
// no resource files.
#pragma once

#include <QIcon>
#include <QPixmap>

namespace tavrelo {

enum class TGlyph { AddFiles, About, Remove, Play, Stop, ViewResult, ShowFolder };

// A 16 x 16 glyph (with a 32 x 32 version for high-density screens).
QIcon GlyphIcon(TGlyph glyph);
QPixmap GlyphPixmap(TGlyph glyph, int size = 16);
// The program icon: a strip of film frames with a "GIF" badge.
QPixmap ProgramIconPixmap(int size = 32);
QIcon ProgramIcon();

}  // namespace tavrelo
