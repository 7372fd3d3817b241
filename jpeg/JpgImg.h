// The JPEG fragment encoder: the encoding settings, and a JFIF file of a rectangle of a picture
// through libjpeg.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "jpeg/PictureErrors.h"
#include "runtime/Bitmap32.h"
#include "runtime/FileStream.h"

namespace mosaicer {

// The quality every fragment is written at unless asked otherwise.
inline constexpr std::uint8_t kDefaultQuality = 75;

enum class TDCTMethod : std::uint8_t { Integ, FastInteg, FloatingPoint };

// The encoder's settings; it encodes rectangles of a 32-bit picture straight from its rows.
class TCustomJPEGImage {
public:
  TCustomJPEGImage() = default;
  virtual ~TCustomJPEGImage() = default;
  TCustomJPEGImage(const TCustomJPEGImage&) = delete;
  TCustomJPEGImage& operator=(const TCustomJPEGImage&) = delete;

  // Encodes the rectangle area of picture, which must lie inside it, with these settings into
  // stream, reading the picture's own rows (blue, green, red, padding) without copying them;
  // nothing happens without a stream. A library error or warning raises EJPEGException with the
  // library's message, after the compression object was destroyed; an empty area fails with
  // "Premature end of input file".
  void SaveRectToStream(const TBitmap32& picture, const TRect& area, TStream* stream);

  // Settings used while encoding.
  TDCTMethod DCTMethod = TDCTMethod::Integ;
  bool FastProcessing = false;  // standard Huffman tables instead of optimised ones
  bool GrayScale = false;
  std::uint8_t Quality = kDefaultQuality;  // 0 to 100; the library reads 0 as 1
  bool Progressive = false;
};

// Publishes what SaveRectToStream produced as a whole file (WriteWholeFile, links under the
// name replaced), written in the encoder's own blocks: a file that cannot be created fails with
// EFCreateError, a failed write with the library's "Output file write error --- out of disk
// space?" and leaves the old file.
void SaveEncodedToFile(const std::vector<std::uint8_t>& bytes, const std::string& fileName);

class TJPEGImage : public TCustomJPEGImage {};

}  // namespace mosaicer
