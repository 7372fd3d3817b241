// WebP pictures against libwebp's own dwebp output read by ImageMagick (over white), and
// damaged files.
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

// A layout row: Options is handed to cwebp, and Alpha first gives the source a left-to-right alpha
// ramp.
struct TWebpCase {
  const char* Name;
  const char* Options;  // cwebp's
  bool Alpha;
};

void PrintTo(const TWebpCase& c, std::ostream* out) { *out << c.Name; }

// Each test gets a fresh temporary folder and an empty bitmap for the loader to fill.
class WebpLayouts : public ::testing::TestWithParam<TWebpCase> {
protected:
  TTempDir Dir;
  TBitmap32 Bitmap;
};

TEST_P(WebpLayouts, MatchDwebpOverWhite) {
  const TWebpCase& c = GetParam();
  MakeSourcePicture(Dir, "src.png", 45, 31);
  // The ramp is written back over src.png, so cwebp encodes the transparent version.
  if (c.Alpha) Convert("'" + Dir.File("src.png") + "' -alpha set -channel A -fx 'i/w' +channel '" + Dir.File("src.png") + "'");
  const std::string path = Dir.File("p.webp");
  ASSERT_EQ(std::system(("cwebp -quiet " + std::string(c.Options) + " '" + Dir.File("src.png") + "' -o '" + path + "'").c_str()), 0);
  // dwebp decodes with libwebp, so the reference carries the same lossy artefacts the loader must
  // reproduce. The tolerance of 1 below covers rounding when mixing over white.
  ASSERT_EQ(std::system(("dwebp -quiet '" + path + "' -o '" + Dir.File("ref.png") + "'").c_str()), 0);
  LoadPictureFromFile(Bitmap, path);
  ExpectNear(Bitmap, ReferenceRGBA(Dir.File("ref.png"), true), 1);
}

// With -exact, cwebp keeps the colour under fully transparent pixels, which lossless mode may
// otherwise alter.
INSTANTIATE_TEST_SUITE_P(, WebpLayouts,
                         ::testing::Values(TWebpCase{"Lossy", "-q 75", false}, TWebpCase{"LossyAlpha", "-q 75", true},
                                           TWebpCase{"Lossless", "-lossless", false},
                                           TWebpCase{"LosslessAlpha", "-lossless -exact", true}),
                         TRowName());

// A damaged-file row: the encoded file is cut to CutAt bytes, and loading it must throw Message.
struct THostileCase {
  const char* Name;
  std::size_t CutAt;
  const char* Message;
};

void PrintTo(const THostileCase& c, std::ostream* out) { *out << c.Name; }

class WebpHostile : public ::testing::TestWithParam<THostileCase> {
protected:
  TTempDir Dir;
  TBitmap32 Bitmap;
};

TEST_P(WebpHostile, IsRefusedAndLeavesNoPicture) {
  const std::string path = Dir.File("h.webp");
  // A photo-like 200 x 150 JPEG is the source, so the lossy file holds real pixel data to cut
  // into.
  WriteJPEG(Dir.File("src.jpg"), PhotoLike(200, 150, 3));
  ASSERT_EQ(std::system(("cwebp -quiet -q 90 '" + Dir.File("src.jpg") + "' -o '" + path + "'").c_str()), 0);
  std::vector<std::uint8_t> bytes = ReadBytes(path);
  // A 20-byte cut keeps the 12-byte RIFF header and the first chunk's 8-byte tag and size, but
  // none of its payload. The 900-byte cut needs the encoded file to be longer than that, because
  // resize would otherwise pad it with zeros.
  bytes.resize(GetParam().CutAt);
  WriteBytes(path, bytes);
  EXPECT_THROW_MSG(LoadPictureFromFile(Bitmap, path), Exception, GetParam().Message);
  EXPECT_TRUE(Bitmap.Empty());
}

INSTANTIATE_TEST_SUITE_P(, WebpHostile,
                         ::testing::Values(THostileCase{"CutInTheHeader", 20, "The WebP file cannot be read: it is cut short"},
                                           THostileCase{"CutInThePixels", 900, "The WebP file cannot be read: it is cut short"}),
                         TRowName());

// The claimed size must be refused from the header alone, before any pixel memory is requested.
TEST(WebpDecoder, ClaimedSizeBeyondTheBitmapLimitIsRefusedBeforeAllocating) {
  TTempDir dir;
  TBitmap32 bitmap;
  // An extended header claiming 16384 x 16384 pixels, with nothing after it, past a limit
  // lowered to 1 MiB.
  std::vector<std::uint8_t> b = {'R', 'I', 'F', 'F', 22, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X',
                                 10, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x3F, 0, 0xFF, 0x3F, 0};
  WriteBytes(dir.File("x.webp"), b);
  // The limit is set through a static setter and so holds for every bitmap. It is lowered only
  // around this load and set back to 0 right after.
  TBitmap32::SetMaxPixelBytes(1u << 20);
  EXPECT_THROW_MSG(LoadPictureFromFile(bitmap, dir.File("x.webp")), Exception, kAllocateDIBText);
  TBitmap32::SetMaxPixelBytes(0);
}

}  // namespace
}  // namespace mosaicer
