// Windows metafiles (WMF and EMF).
#pragma once

#include "runtime/Bitmap32.h"

namespace mosaicer {

// Metafiles are not drawn: no library on the platform has yet been shown to draw lines, fills,
// text and bitmap records faithfully, and a picture drawn wrong is worse than a clear refusal.
// Every metafile fails with EInvalidGraphic ("This metafile cannot be drawn here."); the bitmap
// is untouched.
void DecodeMetafile(int fd, TBitmap32& bitmap);

}  // namespace mosaicer
