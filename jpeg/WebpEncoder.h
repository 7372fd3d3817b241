// Encodes a fragment as lossy WebP through libwebp.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/Bitmap32.h"
#include "runtime/FileStream.h"

namespace mosaicer {

// Encodes the area of picture (inside it, not empty) as a lossy WebP file at quality 1 to 100
// (and method 2, as cwebp -q QUALITY -m 2 writes) into stream, read straight from the picture's rows; the fourth byte is not encoded, as in a
// JPEG fragment. Failures raise EOutOfMemory for memory, else Exception with libwebp's code.
void EncodeWebPFragment(const TBitmap32& picture, const TRect& area, std::uint8_t quality, TStream* stream);

// The lowest WebP quality at which the areas of picture (samples of its fragments) come back
// within 0.1 dB of the PSNR JPEG fragments of them have at jpegQuality (or above 51 dB), so that
// one quality number means one fidelity in both formats. How the two scales meet depends on the
// picture (WebP 67 to 80 matched JPEG 75 on three photos), so it is measured, on as many threads:
// a JPEG of each area, and a binary search over WebP's quality.
std::uint8_t WebPQualityLikeJPEG(const TBitmap32& picture, const std::vector<TRect>& areas, std::uint8_t jpegQuality,
                                 std::int32_t threads);

}  // namespace mosaicer
