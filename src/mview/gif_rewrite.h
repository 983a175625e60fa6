// SPDX-License-Identifier: GPL-3.0-or-later
// Rewriting a finished GIF from the frames it decodes to: frame differences
// (only the changed rectangle of each frame, unchanged pixels transparent where
// that is shorter), a new looping extension. The file is replaced only by a
// complete rewrite, so a failure leaves it as it was.
#pragma once

#include <cstdint>
#include <string>

#include "gif/gif_anim_writer.h"

namespace tavrelo {

struct TGIFRewriteResult {
  bool Replaced = false;  // the file now holds the rewrite
  std::string Why;        // why it was left alone (empty when replaced or not needed)
  int64_t BytesBefore = 0;
  int64_t BytesAfter = 0;  // the file's size when done
  int Frames = 0;
};

// Reads every frame of the GIF at path as a viewer composes it and writes them
// again through TGIFAnimationWriter. With options.Optimize the rewrite replaces
// the file only when it is smaller, unless the looping extension must change
// (options.LoopCount other than 0, which the creation run writes); without it,
// only a looping change makes a rewrite.
TGIFRewriteResult RewriteGIFFile(const std::string& path, const TGIFAnimOptions& options);

}  // namespace tavrelo
