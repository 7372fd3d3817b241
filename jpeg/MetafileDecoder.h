// Windows metafiles (WMF and EMF).
#pragma once

#include "runtime/Bitmap32.h"

namespace mosaicer {

// Draws the metafile fd holds into bitmap, white behind it, opaque. A placeable WMF is drawn by
// libwmf at the size its header gives, at 96 dpi; that size and libwmf's own image are weighed
// against the memory left before either is allocated, libwmf's other allocations are held to a
// budget, and playing stops after kMaxMetafileRecords records. Anything else (an EMF, a WMF
// without the placeable header) fails with EInvalidGraphic ("This metafile cannot be drawn
// here.") and leaves the bitmap untouched: no library on the platform draws EMF faithfully, and
// only the placeable header gives a WMF's size (see HACKING). A damaged or cut-short WMF fails
// with "The WMF file cannot be read: ...".
void DecodeMetafile(int fd, TBitmap32& bitmap);

constexpr unsigned kMaxMetafileRecords = 1'000'000;

}  // namespace mosaicer
