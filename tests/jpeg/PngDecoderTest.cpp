// PNG pictures against ImageMagick's decode of the same files (over white), and damaged files.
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

// One row of the layout table: Name labels the test instance, and Options is spliced into the
// ImageMagick convert command between the source file and the output path.
struct TPngCase {
  const char* Name;
  const char* Options;
};

// Lets gtest print a row by its name instead of dumping its bytes.
void PrintTo(const TPngCase& c, std::ostream* out) { *out << c.Name; }

// Each test gets a fresh temporary folder and an empty bitmap for the loader to fill.
class PngLayouts : public ::testing::TestWithParam<TPngCase> {
protected:
  TTempDir Dir;
  TBitmap32 Bitmap;
};

TEST_P(PngLayouts, MatchConvertsDecodeOverWhite) {
  MakeSourcePicture(Dir, "src.png", 41, 27);
  const std::string path = Dir.File("p.png");
  // The paths are put in single quotes so the shell keeps them whole. Options is left unquoted
  // because it carries several arguments, some with quotes of their own.
  Convert("'" + Dir.File("src.png") + "' " + GetParam().Options + " '" + path + "'");
  LoadPictureFromFile(Bitmap, path);
  // convert puts alpha over white in 16 bits and rounds once; we round the samples, then mix.
  ExpectNear(Bitmap, ReferenceRGBA(path, true), 1);
}

// The alpha ramps make every level of transparency appear.
INSTANTIATE_TEST_SUITE_P(
    , PngLayouts,
    ::testing::Values(TPngCase{"Rgb8", "-define png:color-type=2"},
                      TPngCase{"Rgb16", "-depth 16 -evaluate multiply 0.9 -define png:color-type=2"},
                      TPngCase{"Rgba16", "-depth 16 -alpha set -channel A -fx 'i/w' +channel"},
                      TPngCase{"GreyAlpha8", "-colorspace gray -alpha set -channel A -fx 'j/h' +channel -define png:color-type=4"},
                      TPngCase{"Grey1", "-type bilevel -define png:bit-depth=1"},
                      TPngCase{"PaletteWithTransparency", "-alpha set -channel A -fx 'i<20?0:1' +channel -colors 50 -define png:color-type=3"},
                      TPngCase{"Interlaced", "-interlace PNG -alpha set -channel A -fx 'i/w' +channel"}),
    TRowName());

// A damaged-file row: a Width x Height red picture is written, optionally given a false size, then
// cut to CutAt bytes, and loading it must throw Message.
struct THostileCase {
  const char* Name;
  int Width, Height;
  std::size_t CutAt;  // 0 for the whole file
  const char* Message;
  std::uint32_t ClaimedSide = 0;  // written into the header (with its checksum), if not 0
};

// Bitwise CRC-32 as PNG chunks use it, with the reflected polynomial and all-ones start and final
// values. The mask 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the
// polynomial is XORed in without a branch.
std::uint32_t Crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// Writes v big-endian into b[at] to b[at + 3]; b must already hold those four bytes.
void PutBe32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void PrintTo(const THostileCase& c, std::ostream* out) { *out << c.Name; }

class PngHostile : public ::testing::TestWithParam<THostileCase> {
protected:
  TTempDir Dir;
  TBitmap32 Bitmap;
};

TEST_P(PngHostile, IsRefusedAndLeavesNoPicture) {
  const THostileCase& c = GetParam();
  const std::string path = Dir.File("h.png");
  // Colour type 2 forces plain RGB, so the header sits at the fixed offsets patched below.
  Convert("-size " + std::to_string(c.Width) + "x" + std::to_string(c.Height) + " xc:red -define png:color-type=2 '" +
          path + "'");
  std::vector<std::uint8_t> bytes = ReadBytes(path);
  // The IHDR width and height sit at offsets 16 and 20, after the 8-byte signature and the chunk's
  // length and type. The CRC covers the 4 type bytes plus the 13 data bytes, which is 17 bytes
  // from offset 12, and it is stored at 29. Without refreshing it, the file would fail its
  // checksum and never reach the size check.
  if (c.ClaimedSide) {
    PutBe32(bytes, 16, c.ClaimedSide);
    PutBe32(bytes, 20, c.ClaimedSide);
    PutBe32(bytes, 29, Crc32(&bytes[12], 17));
  }
  // A CutAt of 0 keeps the whole file; otherwise the bytes are truncated, for example to 5 bytes,
  // which is inside the 8-byte signature.
  if (c.CutAt) bytes.resize(c.CutAt);
  WriteBytes(path, bytes);
  EXPECT_THROW_MSG(LoadPictureFromFile(Bitmap, path), Exception, c.Message);
  // A failed load must leave the bitmap empty, not half filled.
  EXPECT_TRUE(Bitmap.Empty());
}

// CutInThePixels cuts a 300 x 300 file at 100 bytes, past the 33 bytes of signature and IHDR, so
// the header is read before the file ends.
INSTANTIATE_TEST_SUITE_P(
    , PngHostile,
    ::testing::Values(THostileCase{"CutInTheSignature", 5, 5, 5, "The PNG file cannot be read: it is cut short"},
                      THostileCase{"CutInThePixels", 300, 300, 100, "The PNG file cannot be read: it is cut short"},
                      // 2^31 - 1 square is past the bitmap's limit, refused before the data.
                      THostileCase{"BeyondTheBitmapLimit", 1, 1, 0, kAllocateDIBText, 0x7fffffff}),
    TRowName());

}  // namespace
}  // namespace mosaicer
