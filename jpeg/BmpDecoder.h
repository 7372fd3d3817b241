// Decodes Windows bitmaps (and the bitmaps inside icons) with our own parser: Debian packages no
// library that reads every layout Windows does without bringing a whole toolkit along.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/Bitmap32.h"

namespace mosaicer {

// Reads the BMP file fd from its current position into bitmap, full size. Every layout Windows
// reads: the core (OS/2 1.x) header, the OS/2 2.x header and the info headers up to V5; 1, 4,
// 8, 16, 24 and 32 bits per pixel; palettes; RLE8 and RLE4 (pixels their skips and early ends
// pass over are transparent, shown over white); bit fields; bottom-up and top-down rows. A
// 32-bit bitmap keeps its fourth byte (or the bits of its alpha mask) as alpha; every other
// pixel is opaque. A damaged or cut-short file fails with EInvalidGraphic ("The BMP file cannot
// be read: ..."), before anything is allocated when its header promises more rows than the file
// holds; a picture too large for the bitmap or the process is refused before allocating.
void DecodeBMP(int fd, TBitmap32& bitmap);

// Decodes the bitmap of an icon (an info header, its palette, the colour rows, then the 1-bit
// mask, the header's height counting both), transparent parts over white.
void DecodeIconBitmap(const std::uint8_t* data, std::size_t size, TBitmap32& bitmap);

}  // namespace mosaicer
