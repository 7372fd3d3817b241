// Windows bitmaps: every layout against ImageMagick's decode of the same file, the layouts it
// does not write made from its files by hand, and damaged files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jpeg/PictureLoader.h"
#include "runtime/Exceptions.h"
#include "tests/jpeg/FormatReference.h"
#include "tests/support/ExpectThrow.h"
#include "tests/support/NamedRows.h"

namespace mosaicer {
namespace {

using namespace mosaicer::testing;

// A file convert writes from the source picture, then an optional change by hand to a layout
// convert does not write; the reference is convert's decode of its own file.
enum class TEdit { None, TopDown, HeaderV4, HeaderV3, HeaderV2, HeaderOs2 };

struct TLayoutCase {
  const char* Name;
  const char* Options;  // convert's options and output format
  TEdit Edit;
  // convert widens 5 and 6 bits by repeating their top bits; we round, which differs by one.
  int Tolerance = 0;
};

void PrintTo(const TLayoutCase& c, std::ostream* out) { *out << c.Name; }

class BmpLayouts : public ::testing::TestWithParam<TLayoutCase> {
protected:
  TTempDir Dir;
  TBitmap32 Bitmap;
};

// Flips the stored rows and the sign of the height: the same picture, stored top-down.
void MakeTopDown(std::vector<std::uint8_t>& b) {
  const auto at = static_cast<std::uint32_t>(b[10] | b[11] << 8 | b[12] << 16) | static_cast<std::uint32_t>(b[13]) << 24;
  const auto width = static_cast<std::uint32_t>(b[18] | b[19] << 8 | b[20] << 16 | b[21] << 24);
  const auto height = static_cast<std::uint32_t>(b[22] | b[23] << 8 | b[24] << 16 | b[25] << 24);
  const auto bits = static_cast<unsigned>(b[28] | b[29] << 8);
  const std::size_t stride = (width * bits + 31) / 32 * 4;
  std::vector<std::uint8_t> rows(b.begin() + at, b.begin() + at + static_cast<long>(stride * height));
  for (std::size_t y = 0; y < height; ++y)
    std::copy_n(rows.begin() + static_cast<long>((height - 1 - y) * stride), stride, b.begin() + static_cast<long>(at + y * stride));
  PutLe32(b, 22, static_cast<std::uint32_t>(-static_cast<std::int32_t>(height)));
}

TEST_P(BmpLayouts, MatchConvertsDecode) {
  const TLayoutCase& c = GetParam();
  MakeSourcePicture(Dir, "src.png", 37, 23);
  const std::string made = Dir.File("made.bmp"), path = Dir.File("edited.bmp");
  Convert("'" + Dir.File("src.png") + "' " + c.Options + made);
  std::vector<std::uint8_t> bytes = ReadBytes(made);
  switch (c.Edit) {
    case TEdit::None: break;
    case TEdit::TopDown: MakeTopDown(bytes); break;
    // A shorter header over the same bytes: the file header's offset still finds the pixels.
    case TEdit::HeaderV4: PutLe32(bytes, 14, 108); break;
    case TEdit::HeaderV3: PutLe32(bytes, 14, 56); break;
    case TEdit::HeaderV2: PutLe32(bytes, 14, 52); break;
    case TEdit::HeaderOs2: PutLe32(bytes, 14, 64); break;
  }
  WriteBytes(path, bytes);
  LoadPictureFromFile(Bitmap, path);
  ExpectNear(Bitmap, ReferenceRGBA(made, false), c.Tolerance);
}

INSTANTIATE_TEST_SUITE_P(
    , BmpLayouts,
    ::testing::Values(TLayoutCase{"Core24", "BMP2:", TEdit::None}, TLayoutCase{"Core4", "-colors 9 BMP2:", TEdit::None},
                      TLayoutCase{"Info1", "-type bilevel BMP3:", TEdit::None},
                      TLayoutCase{"Info4", "-colors 16 BMP3:", TEdit::None},
                      TLayoutCase{"Info8", "-colors 200 BMP3:", TEdit::None},
                      TLayoutCase{"Info8Rle", "-colors 200 -compress RLE BMP3:", TEdit::None},
                      TLayoutCase{"Info24", "BMP3:", TEdit::None},
                      TLayoutCase{"Info24TopDown", "BMP3:", TEdit::TopDown},
                      TLayoutCase{"Info4TopDown", "-colors 16 BMP3:", TEdit::TopDown},
                      TLayoutCase{"V5Fields565", "-define bmp:subtype=RGB565 BMP:", TEdit::None, 1},
                      TLayoutCase{"V5Fields555", "-define bmp:subtype=RGB555 BMP:", TEdit::None, 1},
                      TLayoutCase{"V5Alpha32", "-alpha set -channel A -fx 'i/w' +channel BMP:", TEdit::None},
                      TLayoutCase{"V4Alpha32", "-alpha set -channel A -fx 'j/h' +channel BMP:", TEdit::HeaderV4},
                      TLayoutCase{"V3Fields565", "-define bmp:subtype=RGB565 BMP:", TEdit::HeaderV3, 1},
                      TLayoutCase{"V2Fields555", "-define bmp:subtype=RGB555 BMP:", TEdit::HeaderV2, 1},
                      TLayoutCase{"Os2Info24", "BMP:", TEdit::HeaderOs2}),
    TRowName());

// A 4-colour palette and a file header; `pixels` are the stored codes or rows.
std::vector<std::uint8_t> HandMade(std::int32_t width, std::int32_t height, unsigned bits, std::uint32_t compression,
                                   const std::vector<std::uint8_t>& pixels) {
  std::vector<std::uint8_t> b(14 + 40 + 16, 0);
  b[0] = 'B';
  b[1] = 'M';
  PutLe32(b, 10, 14 + 40 + 16);
  PutLe32(b, 14, 40);
  PutLe32(b, 18, static_cast<std::uint32_t>(width));
  PutLe32(b, 22, static_cast<std::uint32_t>(height));
  b[26] = 1;
  b[28] = static_cast<std::uint8_t>(bits);
  PutLe32(b, 30, compression);
  PutLe32(b, 46, 4);
  const std::uint8_t palette[16] = {0, 0, 0, 0, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 0};  // black, red, green, blue
  std::copy_n(palette, 16, b.begin() + 54);
  for (const std::uint8_t v : pixels) b.push_back(v);
  PutLe32(b, 2, static_cast<std::uint32_t>(b.size()));
  return b;
}

constexpr TColor32 K = Color32(0, 0, 0), R = Color32(255, 0, 0), G = Color32(0, 255, 0), B = Color32(0, 0, 255),
                   W = Color32(255, 255, 255);

struct TRleCase {
  const char* Name;
  unsigned Bits;
  std::vector<std::uint8_t> Codes;
  std::vector<TColor32> Expected;  // 4 x 3, top row first
};

void PrintTo(const TRleCase& c, std::ostream* out) { *out << c.Name; }

class BmpRle : public ::testing::TestWithParam<TRleCase> {
protected:
  TTempDir Dir;
  TBitmap32 Bitmap;
};

// The stored rows run bottom-up: the first codes fill the bottom row.
TEST_P(BmpRle, CodesDrawWhatWindowsDraws) {
  const TRleCase& c = GetParam();
  WriteBytes(Dir.File("r.bmp"), HandMade(4, 3, c.Bits, c.Bits == 8 ? 1 : 2, c.Codes));
  LoadPictureFromFile(Bitmap, Dir.File("r.bmp"));
  ASSERT_EQ(Bitmap.Width(), 4);
  ASSERT_EQ(Bitmap.Height(), 3);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(Bitmap.Pixel(i % 4, i / 4), c.Expected[static_cast<std::size_t>(i)]) << i;
}

INSTANTIATE_TEST_SUITE_P(
    , BmpRle,
    ::testing::Values(
        TRleCase{"Rle8RunsAndAbsolute", 8, {4, 1, 0, 0, 0, 3, 2, 3, 1, 0, 1, 0, 0, 0, 2, 3, 2, 2, 0, 1},
                 {B, B, G, G, G, B, R, K, R, R, R, R}},
        TRleCase{"Rle8DeltaSkipsOverWhite", 8, {1, 1, 0, 2, 2, 1, 1, 2, 0, 1}, {W, W, W, W, W, W, W, G, R, W, W, W}},
        TRleCase{"Rle8EarlyEndOfLineAndBitmap", 8, {2, 3, 0, 0, 1, 2, 0, 1}, {W, W, W, W, G, W, W, W, B, B, W, W}},
        TRleCase{"Rle8RunsPastTheRowAreCut", 8, {9, 1, 0, 0, 0, 0, 1, 3, 0, 1}, {B, W, W, W, W, W, W, W, R, R, R, R}},
        TRleCase{"Rle8DataEndsWithoutEndCode", 8, {4, 2, 0, 0, 2}, {W, W, W, W, W, W, W, W, G, G, G, G}},
        TRleCase{"Rle4AlternatingRuns", 4, {4, 0x12, 0, 0, 0, 4, 0x31, 0x20, 0, 1}, {W, W, W, W, B, R, G, K, R, G, R, G}},
        TRleCase{"Rle4OddAbsoluteRunTakesWholeBytes", 4, {0, 3, 0x32, 0x10, 1, 0x30, 0, 1}, {W, W, W, W, W, W, W, W, B, G, R, B}}),
    TRowName());

class BmpDecoder : public ::testing::Test {
protected:
  TTempDir Dir;
  TBitmap32 Bitmap;
};

TEST_F(BmpDecoder, ThirtyTwoBitsKeepTheFourthByteAndPalettesShortOfTheirCountAreBlack) {
  // 2 x 1, 32 bits: B, G, R and a fourth byte of 7 and 200.
  WriteBytes(Dir.File("a.bmp"), HandMade(2, 1, 32, 0, {10, 20, 30, 7, 40, 50, 60, 200}));
  LoadPictureFromFile(Bitmap, Dir.File("a.bmp"));
  EXPECT_EQ(Bitmap.Pixel(0, 0), Color32(30, 20, 10, 7));
  EXPECT_EQ(Bitmap.Pixel(1, 0), Color32(60, 50, 40, 200));
  // 8 bits whose index 9 lies past the 4 colours the file holds.
  WriteBytes(Dir.File("p.bmp"), HandMade(2, 1, 8, 0, {2, 9, 0, 0}));
  LoadPictureFromFile(Bitmap, Dir.File("p.bmp"));
  EXPECT_EQ(Bitmap.Pixel(0, 0), G);
  EXPECT_EQ(Bitmap.Pixel(1, 0), K);
}

struct THostileCase {
  const char* Name;
  std::vector<std::uint8_t> Bytes;
  const char* Message;
};

void PrintTo(const THostileCase& c, std::ostream* out) { *out << c.Name; }

class BmpHostile : public ::testing::TestWithParam<THostileCase> {
protected:
  TTempDir Dir;
  TBitmap32 Bitmap;
};

TEST_P(BmpHostile, IsRefusedAndLeavesNoPicture) {
  WriteBytes(Dir.File("h.bmp"), GetParam().Bytes);
  EXPECT_THROW_MSG(LoadPictureFromFile(Bitmap, Dir.File("h.bmp")), Exception, GetParam().Message);
  EXPECT_TRUE(Bitmap.Empty());
}

std::vector<std::uint8_t> Cut(std::vector<std::uint8_t> b, std::size_t size) {
  b.resize(size);
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    , BmpHostile,
    ::testing::Values(
        // 100000 x 100000 in a small file: refused before anything is allocated, whatever follows.
        THostileCase{"BeyondTheBitmapLimit", HandMade(100000, 100000, 24, 0, {1, 2, 3}), kAllocateDIBText},
        THostileCase{"WidestAndTallest", HandMade(0x7fffffff, -0x7fffffff, 32, 0, {}), kAllocateDIBText},
        THostileCase{"RowsCutShort", HandMade(64, 64, 24, 0, std::vector<std::uint8_t>(64 * 3 * 63)),
                     "The BMP file cannot be read: it is cut short"},
        THostileCase{"HeaderCutShort", Cut(HandMade(4, 4, 24, 0, {}), 30), "The BMP file cannot be read: it is cut short"},
        THostileCase{"NotABitmap", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                     "The BMP file cannot be read: it does not start with \"BM\""},
        THostileCase{"ZeroHeight", HandMade(4, 0, 24, 0, {}), "The BMP file cannot be read: its size is damaged"},
        THostileCase{"RleAtTwentyFourBits", HandMade(4, 4, 24, 1, {}),
                     "The BMP file cannot be read: 24 bits per pixel with compression 1 are not supported"},
        THostileCase{"EmbeddedJpeg", HandMade(4, 4, 0, 4, {}),
                     "The BMP file cannot be read: 0 bits per pixel with compression 4 are not supported"}),
    TRowName());

TEST_F(BmpDecoder, AFloodOfEmptyCodesEndsAtTheBound) {
  // 70 MiB of skips by nothing: read up to the bound past the picture, then taken as its end.
  std::vector<std::uint8_t> codes;
  codes.reserve(70u << 20);
  while (codes.size() < (70u << 20)) codes.insert(codes.end(), {0, 2, 0, 0});
  codes.insert(codes.end(), {2, 1, 0, 1});
  WriteBytes(Dir.File("f.bmp"), HandMade(2, 1, 8, 1, codes));
  LoadPictureFromFile(Bitmap, Dir.File("f.bmp"));
  EXPECT_EQ(Bitmap.Pixel(0, 0), W);  // the run after the bound is not drawn
}

}  // namespace
}  // namespace mosaicer
