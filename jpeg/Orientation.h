// EXIF orientation: reading the tag, and writing stored rows into the picture as it is shown.
#pragma once

#include <cstdint>
#include <span>

#include "runtime/Bitmap32.h"

namespace mosaicer {

// The Orientation tag (0x0112 in IFD0, one SHORT) of an APP1 payload that starts with
// "Exif\0\0", in either byte order: 1 to 8, or 0 when the payload is no EXIF, the tag is absent
// or out of range, or anything on the way to it lies outside the payload. Only IFD0 is read, so
// links between IFDs, however they loop, cost nothing.
int ExifOrientation(std::span<const std::uint8_t> app1);

// Whether the orientation shows the picture with its width and height exchanged (5 to 8).
constexpr bool SwapsSides(int orientation) { return orientation >= 5 && orientation <= 8; }

// Writes the rows of a stored picture, as a decoder delivers them, straight to their places in
// the displayed picture: no second full-size bitmap and no pass after the decode. The target
// must already have the displayed size (stored width and height exchanged for 5 to 8);
// orientations other than 2 to 8 write the rows as they are.
class TOrientedRows {
public:
  TOrientedRows(TBitmap32& target, int orientation, std::int32_t storedWidth, std::int32_t storedHeight);

  // Rows first to first + count - 1 of the stored picture, each storedWidth pixels, one after
  // the other in rows. Turned pictures are written a band at a time, so pass several rows (a
  // decoder's 8 or 16) for speed.
  void Put(std::int32_t first, std::int32_t count, const TColor32* rows);

private:
  TBitmap32& FTarget;
  int FOrientation;
  std::int32_t FWidth;
  std::int32_t FHeight;
};

}  // namespace mosaicer
