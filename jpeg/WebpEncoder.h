// Encodes a fragment as lossy WebP through libwebp.
#pragma once

#include <cstdint>

#include "runtime/Bitmap32.h"
#include "runtime/FileStream.h"

namespace mosaicer {

// Encodes the area of picture (inside it, not empty) as a lossy WebP file at quality 1 to 100
// (and method 2, as cwebp -q QUALITY -m 2 writes) into stream, read straight from the picture's rows; the fourth byte is not encoded, as in a
// JPEG fragment. Failures raise EOutOfMemory for memory, else Exception with libwebp's code.
void EncodeWebPFragment(const TBitmap32& picture, const TRect& area, std::uint8_t quality, TStream* stream);

}  // namespace mosaicer
