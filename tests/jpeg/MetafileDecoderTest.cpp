// Metafiles written record by record (tests/support/MetafileRecords.h) against the scene they
// describe, read off its geometry, and damaged files.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "jpeg/MetafileDecoder.h"
#include "jpeg/PictureLoader.h"
#include "runtime/Exceptions.h"
#include "tests/support/MetafileRecords.h"
#include "tests/support/ExpectThrow.h"
#include "tests/support/NamedRows.h"
#include "tests/support/TestPictures.h"

namespace mosaicer {
namespace {

using namespace mosaicer::testing;

struct TLayoutCase {
  // Units per inch written into the header: 96 makes one unit a pixel, 1440 makes it a twip.
  const char* Name;
  int Inch;
};

void PrintTo(const TLayoutCase& c, std::ostream* out) { *out << c.Name; }

class WmfLayouts : public ::testing::TestWithParam<TLayoutCase> {};

struct TProbe {
  int X, Y;
  TColor32 Expected;
  const char* What;
};

TEST_P(WmfLayouts, DrawTheSceneAt96Dpi) {
  TTempDir dir;
  TBitmap32 bitmap;
  WriteBytes(dir.File("scene.wmf"), SceneWmf(GetParam().Inch));
  LoadPictureFromFile(bitmap, dir.File("scene.wmf"));
  // Both unit choices must give the same pixel size.
  ASSERT_EQ(bitmap.Width(), kSceneWidth);
  ASSERT_EQ(bitmap.Height(), kSceneHeight);
  const TColor32 white = Color32(255, 255, 255), black = Color32(0, 0, 0);
  const TProbe probes[] = {
      {2, 2, white, "background"},
      {kSceneWidth - 2, kSceneHeight - 2, white, "background"},
      {(kRectLeft + kRectRight) / 2, (kRectTop + kRectBottom) / 2, Color32(0, 0, 255), "fill"},
      {kRectLeft, (kRectTop + kRectBottom) / 2, black, "outline"},
      {(kRectLeft + kRectRight) / 2, kRectTop, black, "outline"},
      {kRectRight + 3, kRectBottom + 3, white, "outside the rectangle"},
      {50, kLineY, Color32(255, 0, 0), "line"},
      {50, kLineY + 1, Color32(255, 0, 0), "line, 3 wide"},
      {50, kLineY + 4, white, "below the line"},
      // Bitmaps are stretched smoothly: only the corners keep the source's colours exactly.
      {kBitmapX, kBitmapY, Color32(255, 0, 0), "bitmap, top left"},
      {kBitmapX + kBitmapSide - 1, kBitmapY, Color32(0, 255, 0), "bitmap, top right"},
      {kBitmapX, kBitmapY + kBitmapSide - 1, Color32(0, 0, 255), "bitmap, bottom left"},
      {kBitmapX + kBitmapSide - 1, kBitmapY + kBitmapSide - 1, Color32(255, 255, 0), "bitmap, bottom right"},
      {kBitmapX + kBitmapSide + 2, kBitmapY + 4, white, "right of the bitmap"},
  };
  for (const TProbe& p : probes) {
    const TColor32 c = bitmap.Pixel(p.X, p.Y);
    // Bytes at shifts 0, 8 and 16 are each compared within 40 levels, allowing for smoothing; the
    // top byte, alpha, must be exactly 255.
    for (int shift : {0, 8, 16})
      EXPECT_NEAR(static_cast<int>(c >> shift & 0xFF), static_cast<int>(p.Expected >> shift & 0xFF), 40) << p.What << " at " << p.X << "," << p.Y;
    EXPECT_EQ(AlphaOf(c), 255);
  }
  // The text: dark pixels below and right of its reference point, within a 24-pixel line.
  int dark = 0, stray = 0;
  for (int y = 0; y < kSceneHeight; ++y)
    for (int x = kTextX - 10; x < kSceneWidth; ++x) {
      // Rows from 4 above the bitmap down are passed over, so the bitmap's colours are not counted
      // as text.
      if (y >= kBitmapY - 4) continue;
      const bool isDark = GreenOf(bitmap.Pixel(x, y)) < 128;
      // The expected text box is 40 pixels wide and 24 tall from its reference point; a dark pixel
      // outside it in the scanned band counts as stray.
      const bool inLine = x >= kTextX && x < kTextX + 40 && y >= kTextY && y < kTextY + 24;
      (inLine ? dark : stray) += isDark;
    }
  EXPECT_GT(dark, 60);
  // Even one dark pixel outside the box fails the row.
  EXPECT_EQ(stray, 0);
}

INSTANTIATE_TEST_SUITE_P(, WmfLayouts, ::testing::Values(TLayoutCase{"PixelUnits", 96}, TLayoutCase{"Twips", 1440}), TRowName());

struct THostileCase {
  const char* Name;
  std::vector<std::uint8_t> (*Make)();
  const char* Message;
};

void PrintTo(const THostileCase& c, std::ostream* out) { *out << c.Name; }

class MetafileHostile : public ::testing::TestWithParam<THostileCase> {};

// Overwrites three 16-bit fields from byte 10 of the scene: right, bottom and units per inch, six
// bytes in all.
std::vector<std::uint8_t> WithHeader(int right, int bottom, int inch) {
  std::vector<std::uint8_t> b = SceneWmf();
  TRecordBytes h;
  h.I16(right), h.I16(bottom), h.U16(static_cast<std::uint32_t>(inch));
  std::copy(h.Bytes.begin(), h.Bytes.end(), b.begin() + 10);
  return b;
}

// The scene with one field of its bitmap's header replaced.
std::vector<std::uint8_t> WithBitmapHeader(std::size_t field, std::uint32_t value) {
  std::vector<std::uint8_t> b = SceneWmf();
  const std::size_t dib = b.size() - 6 - 56;  // the bitmap record ends before the end record
  // Writes value little-endian over four bytes: 30000 becomes 0x30, 0x75, 0, 0.
  for (int i = 0; i < 4; ++i) b[dib + field + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
  return b;
}

constexpr const char* kRefused = "This metafile cannot be drawn here.";

const THostileCase kHostile[] = {
    {"Empty", [] { return std::vector<std::uint8_t>{}; }, kRefused},
    {"Emf",
     [] {
       std::vector<std::uint8_t> b(88);  // a header record: type 1, 88 bytes, signature " EMF"
       b[0] = 1, b[4] = 88, b[40] = ' ', b[41] = 'E', b[42] = 'M', b[43] = 'F';
       return b;
     },
     kRefused},
    {"WithoutPlaceableHeader", [] { auto b = SceneWmf(); return std::vector<std::uint8_t>(b.begin() + 22, b.end()); }, kRefused},
    {"CutInTheHeader", [] { auto b = SceneWmf(); b.resize(30); return b; }, "The WMF file cannot be read: it is cut short"},
    {"CutInTheRecords", [] { auto b = SceneWmf(); b.resize(120); return b; }, "The WMF file cannot be read: it is cut short"},
    {"ZeroSize", [] { return WithHeader(0, 0, 96); }, "The WMF file cannot be read: its header gives no size"},
    {"ZeroInch", [] { return WithHeader(192, 144, 0); }, "The WMF file cannot be read: its header gives no size"},
    {"AbsurdSize", [] { return WithHeader(32767, 32767, 1); }, kAllocateDIBText},
    // Garbage lengths run past the end of the file.
    {"GarbageRecords",
     [] {
       auto b = SceneWmf();
       // From byte 40 on, every byte becomes i * 151 + 7 narrowed to a byte, so record lengths no
       // longer fit the file.
       for (std::size_t i = 40; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 151 + 7);
       return b;
     },
     "The WMF file cannot be read: it is cut short"},
    {"RecordOfTwoWords", [] { auto b = SceneWmf(); b[40] = 2; return b; }, "The WMF file cannot be read: it is damaged"},
    // libwmf would skip the header's unknown length byte by byte, and loop over claimed rows.
    {"BitmapHeaderOfOneByte", [] { return WithBitmapHeader(0, 1); }, "The WMF file cannot be read: it is damaged"},
    // gd stamps a wide pen at every pixel of its path: minutes for this one.
    {"PenThousandsOfPixelsWide",
     [] {
       auto b = SceneWmf();
       const std::vector<std::uint8_t> redPen = {0xFA, 0x02, 0, 0, 3, 0};  // CREATEPENINDIRECT, solid, 3 wide
       // Finds the scene's red pen record by its first six bytes; the width lies in the two bytes
       // after the function number.
       const auto at = std::search(b.begin(), b.end(), redPen.begin(), redPen.end()) - b.begin();
       b[static_cast<std::size_t>(at) + 4] = 0x30, b[static_cast<std::size_t>(at) + 5] = 0x75;  // 30000
       return b;
     },
     "The WMF file cannot be read: drawing it would take more than 16 times the work of filling the picture"},
    {"BitmapRowsNotThere", [] { return WithBitmapHeader(8, 30000); }, "The WMF file cannot be read: it is damaged"},
    {"RecordFlood",
     [] {
       auto b = SceneWmf();
       b.resize(b.size() - 6);  // its end record
       TRecordBytes r;
       // One more record than kMaxMetafileRecords, each four words long, then a three-word end
       // record in its place.
       for (unsigned i = 0; i <= kMaxMetafileRecords; ++i) r.U32(4), r.U16(0x0102), r.U16(1);  // SETBKMODE
       r.U32(3), r.U16(0);
       b.insert(b.end(), r.Bytes.begin(), r.Bytes.end());
       return b;
     },
     "The WMF file cannot be read: it has more than 1,000,000 records"},
};

TEST_P(MetafileHostile, IsRefusedAndLeavesNoPicture) {
  TTempDir dir;
  TBitmap32 bitmap;
  WriteBytes(dir.File("h.wmf"), GetParam().Make());
  // Each row must throw with its exact message and leave the bitmap empty.
  EXPECT_THROW_MSG(LoadPictureFromFile(bitmap, dir.File("h.wmf")), Exception, GetParam().Message);
  EXPECT_TRUE(bitmap.Empty());
}

INSTANTIATE_TEST_SUITE_P(, MetafileHostile, ::testing::ValuesIn(kHostile), TRowName());

}  // namespace
}  // namespace mosaicer
