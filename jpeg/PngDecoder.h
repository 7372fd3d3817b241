// Decodes PNG pictures through libpng.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/Bitmap32.h"

namespace mosaicer {

// Reads the PNG file fd from its current position into bitmap, full size: palettes, grey
// levels and 16-bit samples become 8-bit RGB (16-bit rounded to the nearest 8-bit value),
// transparent parts are put over white, every pixel is opaque. A damaged or cut-short file
// fails with EInvalidGraphic ("The PNG file cannot be read: ...") and the library's text; a
// picture too large for the bitmap or the process is refused before its pixels are allocated.
// A failure in the header leaves the bitmap untouched; one in the pixels leaves it empty.
void DecodePNG(int fd, TBitmap32& bitmap);

// The same for a PNG held in memory (a picture inside an icon).
void DecodePNGBytes(const std::uint8_t* data, std::size_t size, TBitmap32& bitmap);

// True if data starts with the PNG signature.
bool IsPNGSignature(const std::uint8_t* data, std::size_t size);

}  // namespace mosaicer
