#include "jpeg/BmpDecoder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "jpeg/PictureInput.h"

namespace mosaicer {

namespace {

enum : std::uint32_t { kRgb = 0, kRle8 = 1, kRle4 = 2, kBitFields = 3, kAlphaBitFields = 6 };

constexpr std::size_t kFileHeader = 14;
// The largest header, its masks and palette: all a decoder needs before the pixels.
constexpr std::uint64_t kHeadBytes = 64 * 1024;
// What a compressed bitmap may hold beyond its worst case per pixel; past it the data is taken
// as ended (as for JPEG: a small picture followed by gigabytes is read as fast as without).
constexpr std::uint64_t kMaxRleBase = std::uint64_t{64} << 20;
constexpr std::uint64_t kMaxRlePerPixel = 4;

// One channel of a bit-field pixel, scaled to 8 bits.
struct TChannel {
  std::uint32_t Mask = 0;
  unsigned Shift = 0;
  std::uint64_t Max = 0;

  explicit TChannel(std::uint32_t mask = 0) : Mask(mask) {
    if (mask == 0) return;
    Shift = static_cast<unsigned>(std::countr_zero(mask));
    Max = mask >> Shift;
  }
  std::uint8_t Of(std::uint32_t v) const {
    if (Mask == 0) return 0;
    return static_cast<std::uint8_t>((((v & Mask) >> Shift) * 255 + Max / 2) / Max);
  }
};

struct TDib {
  std::uint64_t Width = 0;
  std::uint64_t Height = 0;
  bool TopDown = false;
  unsigned Bits = 0;
  std::uint32_t Compression = kRgb;
  TChannel Red, Green, Blue, Alpha;
  std::vector<TColor32> Palette;
  std::uint64_t PixelsAt = 0;  // from the start of the bytes held
  std::uint64_t Stride = 0;
};

// Parses the header that starts at `at` in the bytes held, its masks and palette. pixelsAt is
// the file header's offset of the pixels, or 0 where they follow the palette (icons).
TDib ParseHeader(const std::vector<std::uint8_t>& held, std::size_t at, std::uint64_t pixelsAt, bool icon,
                 const char* kind) {
  const std::size_t n = held.size();
  if (n < at + 4) FailPicture(kind, "it is cut short");
  const std::uint32_t size = Le32(&held[at]);
  TDib dib;
  std::size_t paletteAt = at + size;
  std::size_t entryBytes = 4;
  std::uint32_t colours = 0;
  if (size == 12) {
    if (n < at + 12) FailPicture(kind, "it is cut short");
    dib.Width = Le16(&held[at + 4]);
    dib.Height = Le16(&held[at + 6]);
    dib.Bits = Le16(&held[at + 10]);
    entryBytes = 3;
  } else if (size >= 16 && size <= 4096) {
    // OS/2 2.x headers may stop after any field; what they leave out is zero.
    std::uint8_t h[124] = {};
    if (n < at + std::min<std::size_t>(size, 124)) FailPicture(kind, "it is cut short");
    std::memcpy(h, &held[at], std::min<std::size_t>(size, 124));
    const auto width = static_cast<std::int32_t>(Le32(h + 4));
    const auto height = static_cast<std::int32_t>(Le32(h + 8));
    dib.Bits = Le16(h + 14);
    dib.Compression = Le32(h + 16);
    colours = Le32(h + 32);
    const bool os2 = size < 40 || size == 64;
    if (width <= 0 || height == 0 || height == INT32_MIN) FailPicture(kind, "its size is damaged");
    dib.Width = static_cast<std::uint64_t>(width);
    dib.TopDown = height < 0;
    dib.Height = static_cast<std::uint64_t>(height < 0 ? -static_cast<std::int64_t>(height) : height);
    if (os2 && dib.Compression > kRle4) FailPicture(kind, "OS/2 Huffman and RLE24 compression are not supported");
    if (dib.Compression == kBitFields || dib.Compression == kAlphaBitFields) {
      std::uint32_t m[4] = {};
      if (size >= 52) {
        for (int i = 0; i < 3; ++i) m[i] = Le32(h + 40 + 4 * i);
        if (size >= 56) m[3] = Le32(h + 52);
      } else {
        // An info header of 40 bytes has its masks after it.
        const std::size_t count = dib.Compression == kAlphaBitFields ? 4 : 3;
        if (n < paletteAt + 4 * count) FailPicture(kind, "it is cut short");
        for (std::size_t i = 0; i < count; ++i) m[i] = Le32(&held[paletteAt + 4 * i]);
        paletteAt += 4 * count;
      }
      dib.Red = TChannel(m[0]);
      dib.Green = TChannel(m[1]);
      dib.Blue = TChannel(m[2]);
      dib.Alpha = TChannel(m[3]);
    }
  } else {
    FailPicture(kind, "its header is of an unknown kind");
  }
  if (icon) dib.Height /= 2;  // the colour rows and the mask's
  if (dib.Width == 0 || dib.Height == 0) FailPicture(kind, "its size is damaged");

  const unsigned bits = dib.Bits;
  const bool known = (dib.Compression == kRgb && (bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32)) ||
                     (dib.Compression == kRle8 && bits == 8) || (dib.Compression == kRle4 && bits == 4) ||
                     ((dib.Compression == kBitFields || dib.Compression == kAlphaBitFields) && (bits == 16 || bits == 32));
  if (!known)
    FailPicture(kind, std::to_string(bits) + " bits per pixel with compression " + std::to_string(dib.Compression) +
                          " are not supported");
  if (dib.Compression == kRgb && bits == 16) {
    dib.Red = TChannel(0x7C00);
    dib.Green = TChannel(0x03E0);
    dib.Blue = TChannel(0x001F);
  } else if (dib.Compression == kRgb && bits == 32) {
    dib.Red = TChannel(0xFF0000);
    dib.Green = TChannel(0xFF00);
    dib.Blue = TChannel(0xFF);
  }
  if (bits == 32 && dib.Alpha.Mask == 0 && ((dib.Red.Mask | dib.Green.Mask | dib.Blue.Mask) & 0xFF000000u) == 0)
    dib.Alpha = TChannel(0xFF000000u);  // the fourth byte
  if (bits != 32) dib.Alpha = TChannel();

  if (bits <= 8) {
    std::uint64_t count = std::uint64_t{1} << bits;
    if (colours != 0 && colours < count) count = colours;
    // A palette may be shorter than its count says when the pixels start before its end.
    if (pixelsAt > paletteAt) count = std::min<std::uint64_t>(count, (pixelsAt - paletteAt) / entryBytes);
    if (n < paletteAt + count * entryBytes) FailPicture(kind, "it is cut short");
    dib.Palette.assign(std::size_t{1} << bits, Color32(0, 0, 0));
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t* e = &held[paletteAt + i * entryBytes];
      dib.Palette[i] = Color32(e[2], e[1], e[0]);
    }
    if (pixelsAt == 0) pixelsAt = paletteAt + count * entryBytes;
  } else if (pixelsAt == 0) {
    pixelsAt = paletteAt;
  }
  dib.PixelsAt = pixelsAt;
  dib.Stride = (dib.Width * bits + 31) / 32 * 4;
  return dib;
}

// A picture past the bitmap's limit is refused as SizeBitmapFor does, before any sum below can
// overflow (each side is at most 2^31, so their product cannot).
void RefuseOversize(const TDib& dib, TBitmap32& bitmap) {
  if (dib.Width * dib.Height > TBitmap32::MaxPixelBytes() / sizeof(TColor32)) SizeBitmapFor(bitmap, dib.Width, dib.Height);
}

// The bytes the uncompressed rows need: the last row without its padding.
std::uint64_t RowsEnd(const TDib& dib) { return dib.PixelsAt + dib.Stride * (dib.Height - 1) + (dib.Width * dib.Bits + 7) / 8; }

TColor32 PixelOf(const TDib& dib, const std::uint8_t* row, std::size_t x) {
  switch (dib.Bits) {
    case 1: return dib.Palette[(row[x >> 3] >> (7 - (x & 7))) & 1];
    case 4: return dib.Palette[(row[x >> 1] >> ((x & 1) ? 0 : 4)) & 15];
    case 8: return dib.Palette[row[x]];
    case 24: return Color32(row[3 * x + 2], row[3 * x + 1], row[3 * x]);
    default: break;
  }
  const std::uint32_t v = dib.Bits == 16 ? Le16(row + 2 * x) : Le32(row + 4 * x);
  return Color32(dib.Red.Of(v), dib.Green.Of(v), dib.Blue.Of(v), dib.Alpha.Mask ? dib.Alpha.Of(v) : 255);
}

void DecodeRows(const TDib& dib, const std::uint8_t* data, TBitmap32& bitmap) {
  const auto height = static_cast<std::int32_t>(dib.Height);
  for (std::int32_t y = 0; y < height; ++y) {
    const std::uint64_t stored = dib.TopDown ? static_cast<std::uint64_t>(y) : dib.Height - 1 - static_cast<std::uint64_t>(y);
    const std::uint8_t* row = data + dib.PixelsAt + stored * dib.Stride;
    TColor32* out = bitmap.ScanLine(y);
    for (std::size_t x = 0; x < dib.Width; ++x) out[x] = PixelOf(dib, row, x);
  }
}

// RLE8 and RLE4. Pixels the codes pass over keep the bitmap's white; codes past the last row
// or beyond the data end the picture.
void DecodeRle(const TDib& dib, const std::uint8_t* data, std::size_t size, TBitmap32& bitmap) {
  bitmap.Fill(Color32(255, 255, 255));
  const bool four = dib.Compression == kRle4;
  std::uint64_t x = 0, line = 0;  // line counts stored rows, the first stored first
  std::size_t at = static_cast<std::size_t>(dib.PixelsAt);
  auto put = [&](unsigned index) {
    if (x < dib.Width && line < dib.Height) {
      const std::uint64_t y = dib.TopDown ? line : dib.Height - 1 - line;
      bitmap.ScanLine(static_cast<std::int32_t>(y))[x] = dib.Palette[index];
    }
    ++x;
  };
  while (line < dib.Height && at + 2 <= size) {
    const unsigned count = data[at], value = data[at + 1];
    at += 2;
    if (count > 0) {
      // A run never passes the row's end: the rest of it would be lost anyway.
      const unsigned run = static_cast<unsigned>(std::min<std::uint64_t>(count, x < dib.Width ? dib.Width - x : 0));
      for (unsigned i = 0; i < run; ++i) put(four ? (i & 1 ? value & 15 : value >> 4) : value);
      x += count - run;
    } else if (value == 0) {
      x = 0;
      ++line;
    } else if (value == 1) {
      break;
    } else if (value == 2) {
      if (at + 2 > size) break;
      x += data[at];
      line += data[at + 1];
      at += 2;
    } else {
      const std::size_t bytes = four ? (value + 1) / 2 : value;
      if (at + bytes > size) break;
      for (unsigned i = 0; i < value && x < dib.Width; ++i)
        put(four ? (i & 1 ? data[at + i / 2] & 15 : data[at + i / 2] >> 4) : data[at + i]);
      at += bytes + (bytes & 1);  // absolute runs end on a 16-bit boundary
    }
  }
}

}  // namespace

void DecodeBMP(int fd, TBitmap32& bitmap) {
  const std::uint64_t left = BytesLeftIn(fd);
  std::vector<std::uint8_t> held = ReadAtMost(fd, kHeadBytes);
  if (held.size() < kFileHeader || held[0] != 'B' || held[1] != 'M') {
    if (held.size() < 2) FailPicture("BMP", "it is cut short");
    FailPicture("BMP", "it does not start with \"BM\"");
  }
  const TDib dib = ParseHeader(held, kFileHeader, Le32(&held[10]), false, "BMP");
  RefuseOversize(dib, bitmap);
  const std::uint64_t total = std::max<std::uint64_t>(left, held.size());
  const bool rle = dib.Compression == kRle8 || dib.Compression == kRle4;
  std::uint64_t want;
  if (rle) {
    want = std::min(total, dib.PixelsAt + kMaxRleBase + kMaxRlePerPixel * dib.Width * dib.Height);
  } else {
    want = RowsEnd(dib);
    if (want > total) FailPicture("BMP", "it is cut short");
  }
  SizeBitmapFor(bitmap, dib.Width, dib.Height, want);
  if (want > held.size()) {
    const std::vector<std::uint8_t> rest = ReadAtMost(fd, want - held.size());
    held.insert(held.end(), rest.begin(), rest.end());
  }
  if (rle) {
    DecodeRle(dib, held.data(), held.size(), bitmap);
  } else {
    if (held.size() < want) {  // the file shrank while it was read
      bitmap.SetSize(0, 0);
      FailPicture("BMP", "it is cut short");
    }
    DecodeRows(dib, held.data(), bitmap);
  }
}

void DecodeIconBitmap(const std::uint8_t* data, std::size_t size, TBitmap32& bitmap) {
  const std::vector<std::uint8_t> held(data, data + size);
  const TDib dib = ParseHeader(held, 0, 0, true, "ICO");
  RefuseOversize(dib, bitmap);
  if (dib.Compression != kRgb && dib.Compression != kBitFields) FailPicture("ICO", "its bitmap is compressed");
  if (RowsEnd(dib) > size) FailPicture("ICO", "it is cut short");
  SizeBitmapFor(bitmap, dib.Width, dib.Height);
  DecodeRows(dib, held.data(), bitmap);
  // A 32-bit icon with any alpha uses it; others (and 32-bit ones with none) use the mask,
  // where a set bit is transparent. A mask cut short leaves the rest opaque.
  const auto height = static_cast<std::int32_t>(dib.Height);
  bool hasAlpha = false;
  if (dib.Bits == 32)
    for (std::int32_t y = 0; y < height && !hasAlpha; ++y)
      for (std::size_t x = 0; x < dib.Width; ++x)
        if (AlphaOf(bitmap.Pixel(static_cast<std::int32_t>(x), y)) != 0) hasAlpha = true;
  if (!hasAlpha) {
    const std::uint64_t maskAt = dib.PixelsAt + dib.Stride * dib.Height;
    const std::uint64_t maskStride = (dib.Width + 31) / 32 * 4;
    for (std::int32_t y = 0; y < height; ++y) {
      const std::uint64_t stored = dib.TopDown ? static_cast<std::uint64_t>(y) : dib.Height - 1 - static_cast<std::uint64_t>(y);
      const std::uint64_t rowAt = maskAt + stored * maskStride;
      TColor32* out = bitmap.ScanLine(y);
      for (std::size_t x = 0; x < dib.Width; ++x) {
        const bool clear = rowAt + x / 8 < size && (data[rowAt + x / 8] >> (7 - (x & 7))) & 1;
        out[x] = (out[x] & 0x00FFFFFFu) | (clear ? 0u : 0xFF000000u);
      }
    }
  }
  PutOverWhite(bitmap);
}

}  // namespace mosaicer
