#include "jpeg/Orientation.h"

#include <algorithm>
#include <cstring>

namespace mosaicer {

namespace {

constexpr std::uint16_t kOrientationTag = 0x0112;
constexpr std::uint16_t kShort = 3;
constexpr std::size_t kExifHeader = 6;  // "Exif\0\0"
constexpr std::size_t kEntryBytes = 12;

struct TTiffReader {
  std::span<const std::uint8_t> Data;
  bool BigEndian = false;

  // False when the bytes are not all inside the block.
  bool U16(std::size_t at, std::uint16_t& value) const {
    if (at > Data.size() || Data.size() - at < 2) return false;
    value = BigEndian ? static_cast<std::uint16_t>(Data[at] << 8 | Data[at + 1])
                      : static_cast<std::uint16_t>(Data[at + 1] << 8 | Data[at]);
    return true;
  }
  bool U32(std::size_t at, std::uint32_t& value) const {
    std::uint16_t a = 0, b = 0;
    if (!U16(at, a) || !U16(at + 2, b)) return false;
    value = BigEndian ? (std::uint32_t{a} << 16 | b) : (std::uint32_t{b} << 16 | a);
    return true;
  }
};

}  // namespace

int ExifOrientation(std::span<const std::uint8_t> app1) {
  static constexpr std::uint8_t kExif[kExifHeader] = {'E', 'x', 'i', 'f', 0, 0};
  if (app1.size() < kExifHeader || std::memcmp(app1.data(), kExif, kExifHeader) != 0) return 0;
  TTiffReader tiff{app1.subspan(kExifHeader)};
  if (tiff.Data.size() < 8) return 0;
  if (tiff.Data[0] == 'M' && tiff.Data[1] == 'M') tiff.BigEndian = true;
  else if (!(tiff.Data[0] == 'I' && tiff.Data[1] == 'I')) return 0;
  std::uint16_t magic = 0, entries = 0;
  std::uint32_t ifd = 0;
  if (!tiff.U16(2, magic) || magic != 42 || !tiff.U32(4, ifd) || !tiff.U16(ifd, entries)) return 0;
  // At most 65535 entries, each inside the block: the walk is bounded by the block's size.
  for (std::uint32_t i = 0; i < entries; ++i) {
    const std::size_t entry = std::size_t{ifd} + 2 + i * kEntryBytes;
    std::uint16_t tag = 0, type = 0, value = 0;
    std::uint32_t count = 0;
    if (!tiff.U16(entry, tag) || !tiff.U32(entry + 4, count) || !tiff.U16(entry + 8, value)) return 0;
    tiff.U16(entry + 2, type);
    if (tag != kOrientationTag) continue;
    if (type != kShort || count != 1 || value < 1 || value > 8) return 0;
    return value;
  }
  return 0;
}

TOrientedRows::TOrientedRows(TBitmap32& target, int orientation, std::int32_t storedWidth, std::int32_t storedHeight)
    : FTarget(target), FOrientation(orientation >= 2 && orientation <= 8 ? orientation : 1), FWidth(storedWidth),
      FHeight(storedHeight) {}

void TOrientedRows::Put(std::int32_t first, std::int32_t count, const TColor32* rows) {
  const auto w = static_cast<std::size_t>(FWidth);
  for (std::int32_t r = 0; r < count && !SwapsSides(FOrientation); ++r) {
    const std::int32_t y = first + r;
    const TColor32* src = rows + static_cast<std::size_t>(r) * w;
    const bool flipRows = FOrientation == 3 || FOrientation == 4;
    TColor32* dst = FTarget.ScanLine(flipRows ? FHeight - 1 - y : y);
    if (FOrientation == 2 || FOrientation == 3) std::reverse_copy(src, src + w, dst);
    else std::copy(src, src + w, dst);
  }
  if (!SwapsSides(FOrientation)) return;
  // Stored column x becomes displayed row x (5, 6) or width - 1 - x (7, 8); stored row y becomes
  // displayed column y (5, 8) or height - 1 - y (6, 7). Each displayed row gets the band's
  // pixels as one run, so every cache line of the target is written whole.
  const bool columnsFromBottom = FOrientation == 6 || FOrientation == 7;
  const bool rowsFromRight = FOrientation == 7 || FOrientation == 8;
  for (std::int32_t x = 0; x < FWidth; ++x) {
    TColor32* line = FTarget.ScanLine(rowsFromRight ? FWidth - 1 - x : x);
    const TColor32* src = rows + x;
    if (columnsFromBottom) {
      TColor32* dst = line + (FHeight - 1 - first);
      for (std::int32_t r = 0; r < count; ++r) *(dst - r) = src[static_cast<std::size_t>(r) * w];
    } else {
      TColor32* dst = line + first;
      for (std::int32_t r = 0; r < count; ++r) dst[r] = src[static_cast<std::size_t>(r) * w];
    }
  }
}

}  // namespace mosaicer
