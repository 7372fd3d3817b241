// Icons: the largest picture, bitmap or PNG inside, over white, against ImageMagick's decode of
// that picture; and damaged directories.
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

struct TIconCase {
  const char* Name;
  const char* Options;  // convert's, before the icon's sizes
  const char* Sizes;
  int Largest;  // index of the largest picture in the file
};

void PrintTo(const TIconCase& c, std::ostream* out) { *out << c.Name; }

class IcoPictures : public ::testing::TestWithParam<TIconCase> {
protected:
  TTempDir Dir;
  TBitmap32 Bitmap;
};

TEST_P(IcoPictures, TheLargestMatchesConvertsDecodeOverWhite) {
  const TIconCase& c = GetParam();
  MakeSourcePicture(Dir, "src.png", 300, 300);
  const std::string path = Dir.File("p.ico");
  Convert("'" + Dir.File("src.png") + "' -alpha set -channel A -fx 'i<w/3?0:j/h' +channel " + c.Options +
          " -define icon:auto-resize=" + c.Sizes + " '" + path + "'");
  LoadPictureFromFile(Bitmap, path);
  ExpectNear(Bitmap, ReferenceRGBA(path + "[" + std::to_string(c.Largest) + "]", true), 1);
}

// convert writes 256-pixel pictures as PNG and smaller ones as 32-bit bitmaps with a mask.
INSTANTIATE_TEST_SUITE_P(, IcoPictures,
                         ::testing::Values(TIconCase{"Bitmap32WithMask", "", "16,48,32", 1},
                                           TIconCase{"PngInside", "", "32,256,64", 1},
                                           TIconCase{"PaletteBitmapWithMask", "-colors 16", "16,32", 1}),
                         TRowName());

class IcoDecoder : public ::testing::Test {
protected:
  TTempDir Dir;
  TBitmap32 Bitmap;
};

TEST_F(IcoDecoder, AnEightBitBitmapUsesItsMask) {
  // One 2 x 1 entry: an info header of height 2, two colours, the indexes, then the mask whose
  // first bit is set (transparent).
  std::vector<std::uint8_t> b = {0, 0, 1, 0, 1, 0, 2, 1, 2, 0, 1, 0, 8, 0, 0, 0, 0, 0, 22, 0, 0, 0};
  std::vector<std::uint8_t> dib(40 + 8 + 4 + 4, 0);
  PutLe32(dib, 0, 40);
  PutLe32(dib, 4, 2);
  PutLe32(dib, 8, 2);
  dib[12] = 1;
  dib[14] = 8;
  PutLe32(dib, 32, 2);
  const std::uint8_t tail[16] = {0, 0, 255, 0, 255, 0, 0, 0, 0, 1, 0, 0, 0x80, 0, 0, 0};  // red, blue; 0, 1; mask
  std::copy_n(tail, 16, dib.begin() + 40);
  PutLe32(b, 14, static_cast<std::uint32_t>(dib.size()));
  b.insert(b.end(), dib.begin(), dib.end());
  WriteBytes(Dir.File("m.ico"), b);
  LoadPictureFromFile(Bitmap, Dir.File("m.ico"));
  EXPECT_EQ(Bitmap.Pixel(0, 0), Color32(255, 255, 255));
  EXPECT_EQ(Bitmap.Pixel(1, 0), Color32(0, 0, 255));
}

struct THostileCase {
  const char* Name;
  std::vector<std::uint8_t> Bytes;
  const char* Message;
};

void PrintTo(const THostileCase& c, std::ostream* out) { *out << c.Name; }

class IcoHostile : public ::testing::TestWithParam<THostileCase> {
protected:
  TTempDir Dir;
  TBitmap32 Bitmap;
};

TEST_P(IcoHostile, IsRefused) {
  WriteBytes(Dir.File("h.ico"), GetParam().Bytes);
  EXPECT_THROW_MSG(LoadPictureFromFile(Bitmap, Dir.File("h.ico")), Exception, GetParam().Message);
  EXPECT_TRUE(Bitmap.Empty());
}

INSTANTIATE_TEST_SUITE_P(
    , IcoHostile,
    ::testing::Values(THostileCase{"NoPictures", {0, 0, 1, 0, 0, 0}, "The ICO file cannot be read: it holds no picture"},
                      THostileCase{"NotAnIcon", {'B', 'M', 1, 0, 1, 0}, "The ICO file cannot be read: it is not an icon file"},
                      THostileCase{"DirectoryCutShort", {0, 0, 1, 0, 3, 0, 16, 16}, "The ICO file cannot be read: it is cut short"},
                      // The picture claims 4 GiB past the end of a file of 22 bytes.
                      THostileCase{"PictureBeyondTheFile",
                                   {0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 32, 0, 0xFF, 0xFF, 0xFF, 0xFF, 22, 0, 0, 0},
                                   "The ICO file cannot be read: it is cut short"}),
    TRowName());

}  // namespace
}  // namespace mosaicer
