// Windows metafiles (WMF and EMF).
#pragma once

#include "runtime/Bitmap32.h"

namespace mosaicer {

// No library on the platform draws our test metafiles faithfully (lines, fills, text and a
// bitmap record together), so every metafile is refused with EInvalidGraphic ("This metafile
// cannot be drawn here.") rather than drawn wrong; the bitmap is untouched.
void DecodeMetafile(int fd, TBitmap32& bitmap);

}  // namespace mosaicer
