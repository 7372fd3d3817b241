// What every decoder besides JPEG shares: little-endian numbers, reading a file's bytes with a
// bound, sizing the bitmap for a picture only after its cost is weighed, and putting transparent
// parts over white.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/Bitmap32.h"

namespace mosaicer {

// Little-endian numbers of the Windows formats, read from bytes already held.
inline std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
inline std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Reads from fd's current position until its end or until limit bytes are held.
std::vector<std::uint8_t> ReadAtMost(int fd, std::uint64_t limit);

// The bytes fd holds from its current position on, as fstat sees them; 0 for a stream.
std::uint64_t BytesLeftIn(int fd);

// Sizes bitmap for a picture of width x height, refusing it before anything is allocated when
// it passes the bitmap's limit ("Can't allocate the DIB handle") or when it and extraBytes more
// do not fit what the process may still use (EOutOfMemory).
void SizeBitmapFor(TBitmap32& bitmap, std::uint64_t width, std::uint64_t height, std::uint64_t extraBytes = 0);

// A pixel of straight (not premultiplied) alpha a, shown over white, opaque.
inline TColor32 OverWhite(unsigned r, unsigned g, unsigned b, unsigned a) {
  const unsigned white = 255 * (255 - a);
  auto mix = [&](unsigned c) { return static_cast<std::uint8_t>((c * a + white + 127) / 255); };
  return Color32(mix(r), mix(g), mix(b));
}

// Every pixel of bitmap put over white, as OverWhite does.
void PutOverWhite(TBitmap32& bitmap);

// "The KIND file cannot be read: REASON", the failure of every decoder besides JPEG.
[[noreturn]] void FailPicture(const std::string& kind, const std::string& reason);

}  // namespace mosaicer
