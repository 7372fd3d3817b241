// Decodes WebP pictures (lossy and lossless, still) through libwebp.
#pragma once

#include <cstdint>

#include "runtime/Bitmap32.h"

namespace mosaicer {

// Reads the WebP file fd from its current position into bitmap, full size, transparent parts
// over white, every pixel opaque. An animation, a damaged or a cut-short file fails with
// EInvalidGraphic ("The WebP file cannot be read: ..."); a picture too large for the bitmap or
// the process is refused before its pixels are allocated. A failure in the header leaves the
// bitmap untouched; one in the pixels leaves it empty.
void DecodeWebP(int fd, TBitmap32& bitmap);

// Reads only the header of the WebP file fd: its width and height. Fails as DecodeWebP does in
// the header.
void ReadWebPSize(int fd, std::int32_t& width, std::int32_t& height);

}  // namespace mosaicer
