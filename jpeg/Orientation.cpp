#include "jpeg/Orientation.h"

#include <algorithm>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

// dst[i] = src[i], or src[n - 1 - i] when reversed. A turned picture's runs land a page apart,
// where plain stores would first read every cache line they fill; streaming stores write the
// whole lines without reading them.
void StoreRun(TColor32* dst, const TColor32* src, std::int32_t n, bool reversed) {
  std::int32_t i = 0;
  auto at = [&](std::int32_t k) { return reversed ? src[n - 1 - k] : src[k]; };
#ifdef __SSE2__
  for (; i < n && (reinterpret_cast<std::uintptr_t>(dst + i) & 15) != 0; ++i) dst[i] = at(i);
  for (; i + 4 <= n; i += 4) {
    __m128i v;
    if (reversed) {
      v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + (n - i - 4)));
      v = _mm_shuffle_epi32(v, _MM_SHUFFLE(0, 1, 2, 3));
    } else {
      v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    }
    _mm_stream_si128(reinterpret_cast<__m128i*>(dst + i), v);
  }
#endif
  for (; i < n; ++i) dst[i] = at(i);
}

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
  // Tiles of kColumns stored columns by up to kRows stored rows are gathered first, so each
  // displayed row gets up to kRows pixels as one contiguous run: every cache line of the
  // target is written whole, and each of its pages is visited once per kRows stored rows.
  constexpr std::int32_t kColumns = 16;
  constexpr std::int32_t kRows = 64;
  TColor32 tile[kColumns][kRows];
  for (std::int32_t r0 = 0; r0 < count; r0 += kRows) {
    const std::int32_t n = std::min(kRows, count - r0);
    const std::int32_t y = first + r0;
    for (std::int32_t x0 = 0; x0 < FWidth; x0 += kColumns) {
      const std::int32_t columns = std::min(kColumns, FWidth - x0);
      std::int32_t r = 0;
#ifdef __SSE2__
      // Four rows by four columns at a time, turned in registers.
      for (; columns == kColumns && r + 4 <= n; r += 4) {
        const TColor32* src = rows + static_cast<std::size_t>(r0 + r) * w + static_cast<std::size_t>(x0);
        for (std::int32_t c = 0; c < kColumns; c += 4) {
          auto row = [&](std::size_t k) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + k * w + static_cast<std::size_t>(c))); };
          const __m128i a = row(0), b = row(1), cc = row(2), d = row(3);
          const __m128i ab0 = _mm_unpacklo_epi32(a, b), ab1 = _mm_unpackhi_epi32(a, b);
          const __m128i cd0 = _mm_unpacklo_epi32(cc, d), cd1 = _mm_unpackhi_epi32(cc, d);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(&tile[c][r]), _mm_unpacklo_epi64(ab0, cd0));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(&tile[c + 1][r]), _mm_unpackhi_epi64(ab0, cd0));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(&tile[c + 2][r]), _mm_unpacklo_epi64(ab1, cd1));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(&tile[c + 3][r]), _mm_unpackhi_epi64(ab1, cd1));
        }
      }
#endif
      for (; r < n; ++r) {
        const TColor32* src = rows + static_cast<std::size_t>(r0 + r) * w + static_cast<std::size_t>(x0);
        for (std::int32_t c = 0; c < columns; ++c) tile[c][r] = src[c];
      }
      for (std::int32_t c = 0; c < columns; ++c) {
        const std::int32_t x = x0 + c;
        TColor32* line = FTarget.ScanLine(rowsFromRight ? FWidth - 1 - x : x);
        // Stored row y lands in column y (5, 8) or height - 1 - y (6, 7).
        StoreRun(line + (columnsFromBottom ? FHeight - y - n : y), tile[c], n, columnsFromBottom);
      }
    }
  }
#ifdef __SSE2__
  _mm_sfence();  // the streamed stores are seen before anyone reads the rows
#endif
}

}  // namespace mosaicer
