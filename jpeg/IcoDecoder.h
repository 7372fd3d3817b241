// Decodes icon files: the largest picture they hold.
#pragma once

#include "runtime/Bitmap32.h"

namespace mosaicer {

// Reads the icon (or cursor) file fd from its current position into bitmap: the picture of the
// most pixels (of the most bits per pixel among equals, the first among those), a bitmap or a
// PNG, its transparent parts over white. A damaged or cut-short file fails with
// EInvalidGraphic ("The ICO file cannot be read: ...").
void DecodeICO(int fd, TBitmap32& bitmap);

}  // namespace mosaicer
