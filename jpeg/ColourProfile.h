// Embedded ICC colour profiles: reassembling them from a JPEG's chunks, naming them, and
// converting pixels to sRGB with LittleCMS for any decoder.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "runtime/Bitmap32.h"

namespace mosaicer {

// The profile carried by a JPEG's APP2 payloads, each "ICC_PROFILE\0", its sequence number
// (1 to N), N and its part, in any order; other APP2 payloads are passed over. Empty when there
// are none, or when the chunks disagree on N, one is missing, out of range or given twice.
std::vector<std::uint8_t> AssembleICCProfile(const std::vector<std::span<const std::uint8_t>>& app2);

// The profile's own description ("Adobe RGB (1998)"), as printable ASCII; empty when the
// profile cannot be read or names nothing.
std::string ProfileDescription(std::span<const std::uint8_t> icc);

// What the pixels handed to a transform hold.
enum class TColourSource {
  Bgra,          // TColor32 pixels; the alpha byte is left as it is
  Grey,          // one byte a pixel
  Cmyk,          // four bytes a pixel, plain ink amounts
  InvertedCmyk,  // four bytes a pixel, 255 meaning no ink (Adobe's files)
};

// A conversion from a profile's colours to sRGB, perceptual intent (what browsers use for photos,
// and what a profile's photographic tables are made for). Convert may be called from several
// threads at once.
class TSRGBTransform {
public:
  // Null when the profile is damaged, is not of the source's colour space, or (for Bgra and
  // Grey) gives sRGB within half a level on every channel anyway: then the pixels stay as they
  // are, so a file tagged sRGB loads exactly as an untagged one.
  static std::unique_ptr<TSRGBTransform> For(std::span<const std::uint8_t> icc, TColourSource source);
  ~TSRGBTransform();
  TSRGBTransform(const TSRGBTransform&) = delete;
  TSRGBTransform& operator=(const TSRGBTransform&) = delete;

  // pixels samples of the source's layout at in become TColor32 at out (alpha 255 for the
  // layouts without one); in and out may be the same memory for Bgra.
  void Convert(const void* in, TColor32* out, std::size_t pixels) const;

private:
  TSRGBTransform(void* transform, TColourSource source);
  void ConvertBgra(const TColor32* in, TColor32* out, std::size_t pixels) const;
  void* FTransform;
  TColourSource FSource;
  std::uint64_t FId;  // tells this transform's remembered colours from any other's, past or present
};

// Converts a picture's rows to sRGB in place while a decoder is still writing the rows below
// them: helper threads follow the decoder band by band, and Finish has the calling thread join
// in for the rest, so the conversion costs little more than the decode's own time.
class TRowConverter {
public:
  TRowConverter(const TSRGBTransform& transform, TBitmap32& bitmap);
  // Stops and joins the helpers (as Abort); rows not yet converted stay as they are.
  ~TRowConverter();
  TRowConverter(const TRowConverter&) = delete;
  TRowConverter& operator=(const TRowConverter&) = delete;

  // Rows 0 to rows - 1 are final.
  void RowsDone(std::int32_t rows);
  // Every row is final: converts what is left here and on the helpers, and joins them.
  void Finish();
  // The rows will never be final (the decode failed): the helpers stop and are joined.
  void Abort();

private:
  void Work();

  const TSRGBTransform& FTransform;
  TColor32* FPixels;
  std::size_t FWidth;
  std::int32_t FHeight;
  std::atomic<std::int32_t> FDone{0};  // rows final; -1 once aborted
  std::int32_t FPublished = 0;         // the decoding thread's last store to FDone
  std::atomic<std::int32_t> FNext{0};  // the next band to take
  std::vector<std::thread> FHelpers;
};

// Whether the RGB (or grey) profile gives sRGB within half a level on every channel over a 17 x
// 17 x 17 grid (all 256 levels for grey). False for a damaged profile.
bool IsSRGBEquivalent(std::span<const std::uint8_t> icc);

// Converts an RGB picture tagged with icc to sRGB in place, on row bands in parallel. Returns
// false, leaving the pixels untouched, when the profile is damaged, not RGB, or sRGB-equivalent.
bool ConvertToSRGB(TBitmap32& bitmap, std::span<const std::uint8_t> icc);

}  // namespace mosaicer
