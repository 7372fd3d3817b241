// The fragment encoder: the exact bytes libjpeg's own cjpeg writes, settings, rectangles of a
// picture, and failures with the library's message.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <tuple>

#include "jpeg/JpgImg.h"
#include "runtime/Exceptions.h"
#include "runtime/FileStream.h"
#include "tests/support/ExpectThrow.h"
#include "tests/support/NamedRows.h"
#include "tests/support/TestPictures.h"

namespace mosaicer {
namespace {

using namespace mosaicer::testing;

// The samples as a picture whose alpha bytes differ from pixel to pixel, which no encoder may
// read.
void Fill(TBitmap32& picture, const TSamples& s) {
  // The picture takes the samples' size first, so every (x, y) the loops visit lies inside it.
  picture.SetSize(s.Width, s.Height);
  for (int y = 0; y < s.Height; ++y)
    for (int x = 0; x < s.Width; ++x) {
      // Samples are packed RGB, three bytes per pixel, row after row with no padding: pixel (2, 1)
      // of a 13-wide picture starts at byte (1 * 13 + 2) * 3 = 45. Widening to size_t before
      // multiplying keeps the offset out of int range trouble on large pictures.
      const std::uint8_t* p = &s.Data[(static_cast<std::size_t>(y) * static_cast<std::size_t>(s.Width) + static_cast<std::size_t>(x)) * 3];
      // Alpha is x * 7 + y narrowed to a byte, so it wraps past 255 and differs between neighbours
      // (9 at (1, 2)); an encoder that let alpha into its output could not match cjpeg, which only
      // ever sees the PPM's RGB.
      picture.SetPixel(x, y, Color32(p[0], p[1], p[2], static_cast<std::uint8_t>(x * 7 + y)));
    }
}

// The whole picture is saved as one rectangle into a fresh memory stream, so two calls with the
// same settings can be compared byte for byte.
std::vector<std::uint8_t> Encode(TCustomJPEGImage& jpeg, const TBitmap32& picture) {
  TMemoryStream stream;
  jpeg.SaveRectToStream(picture, {0, 0, picture.Width(), picture.Height()}, &stream);
  return stream.Bytes();
}

// What cjpeg writes from the same pixels given as a binary PPM file; empty if cjpeg is missing.
std::vector<std::uint8_t> Cjpeg(const TTempDir& dir, const TSamples& s, const std::string& options) {
  // command -v exits nonzero when cjpeg is not on the PATH; an empty result tells the caller to
  // skip, since a real encoding is never empty.
  if (std::system("command -v cjpeg >/dev/null 2>&1") != 0) return {};
  // Binary PPM header with maxval 255, so each sample is one byte; for 13x7 it reads "P6", "13 7",
  // "255" on three lines, followed at once by the raw samples.
  const std::string header = "P6\n" + std::to_string(s.Width) + " " + std::to_string(s.Height) + "\n255\n";
  std::vector<std::uint8_t> ppm(header.begin(), header.end());
  ppm.insert(ppm.end(), s.Data.begin(), s.Data.end());
  WriteBytes(dir.File("in.ppm"), ppm);
  // The two paths are single-quoted for the shell, while the options go in unquoted so that
  // several flags split into separate arguments.
  const std::string command = "cjpeg " + options + " -outfile '" + dir.File("out.jpg") + "' '" + dir.File("in.ppm") + "'";
  // An installed cjpeg that fails is an error rather than a skip, so a bad option string cannot
  // pass as a missing tool.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("cjpeg failed: " + command);
  return ReadBytes(dir.File("out.jpg"));
}

// Ends the current test as skipped when Cjpeg returned no bytes, naming the package that provides
// the tool; it must come after the expected bytes are computed and before anything is encoded.
#define SKIP_WITHOUT_CJPEG(bytes) \
  if ((bytes).empty()) GTEST_SKIP() << "cjpeg is not installed (Debian: libjpeg-turbo-progs)"

// The pixels are made when the row runs, not when the program starts.
struct TPixelsCase {
  const char* Name;
  // Built only when the row runs, through the call in the test body.
  std::function<TSamples()> Pixels;
  // Shown only when the bytes differ, to say what the row exercises.
  const char* Why = "";
};

// gtest prints a failing parameter through PrintTo; printing only the name keeps the std::function
// out of the message.
void PrintTo(const TPixelsCase& c, std::ostream* out) { *out << c.Name; }

class JpgImgDefaults : public ::testing::TestWithParam<TPixelsCase> {};

TEST_P(JpgImgDefaults, WriteWhatCjpegWritesByteForByte) {
  TTempDir dir;
  const TSamples pixels = GetParam().Pixels();
  // The cjpeg options the default TJPEGImage must equal: quality 75, optimized Huffman tables,
  // integer DCT and 2x2 chroma subsampling.
  const auto expected = Cjpeg(dir, pixels, "-quality 75 -optimize -dct int -sample 2x2");
  SKIP_WITHOUT_CJPEG(expected);
  TJPEGImage jpeg;
  TBitmap32 picture;
  Fill(picture, pixels);
  EXPECT_EQ(Encode(jpeg, picture), expected) << GetParam().Why;
}

// The leading empty argument leaves the rows without a prefix; TRowName names each row from its
// Name.
INSTANTIATE_TEST_SUITE_P(
    , JpgImgDefaults,
    ::testing::Values(TPixelsCase{"OnePixel", [] { return Uniform(1, 1, 200, 30, 90); }},
                      TPixelsCase{"Photo13x7", [] { return PhotoLike(13, 7, 3); }, "width not a multiple of 4"},
                      TPixelsCase{"Photo17x33", [] { return PhotoLike(17, 33, 4); }, "partial MCUs both ways"},
                      TPixelsCase{"Photo187x125", [] { return PhotoLike(187, 125, 5); }, "a typical fragment"},
                      TPixelsCase{"Photo640x480", [] { return PhotoLike(640, 480, 6); }},
                      TPixelsCase{"Uniform64x48", [] { return Uniform(64, 48, 12, 250, 7); }}),
    testing::TRowName());

struct TSettingCase {
  const char* Name;
  // Applies one setting to a default encoder before it saves.
  std::function<void(TJPEGImage&)> Set;
  // The cjpeg flags that must give exactly the bytes the setting gives.
  const char* Options;
  const char* Why = "";
};

void PrintTo(const TSettingCase& c, std::ostream* out) { *out << c.Name; }

class JpgImgSettings : public ::testing::TestWithParam<TSettingCase> {};

TEST_P(JpgImgSettings, MatchTheSameCjpegOption) {
  TTempDir dir;
  // One fixed 97x61 picture for every row, so only the setting differs between rows.
  const TSamples pixels = PhotoLike(97, 61, 9);
  const TSettingCase& c = GetParam();
  const auto expected = Cjpeg(dir, pixels, c.Options);
  SKIP_WITHOUT_CJPEG(expected);
  TJPEGImage jpeg;
  TBitmap32 picture;
  Fill(picture, pixels);
  // The setting must be in place before Encode; everything else stays at its default.
  c.Set(jpeg);
  EXPECT_EQ(Encode(jpeg, picture), expected) << c.Why;
}

// FastProcessing is the one row without -optimize, and Quality0 is compared with cjpeg at quality
// 1. Rows that omit -dct int or -sample 2x2 rely on cjpeg's own defaults for those.
INSTANTIATE_TEST_SUITE_P(
    , JpgImgSettings,
    ::testing::Values(
        TSettingCase{"FastProcessing", [](TJPEGImage& j) { j.FastProcessing = true; }, "-quality 75 -dct int", "standard tables"},
        TSettingCase{"Progressive", [](TJPEGImage& j) { j.Progressive = true; }, "-quality 75 -optimize -progressive"},
        TSettingCase{"GrayScale", [](TJPEGImage& j) { j.GrayScale = true; }, "-quality 75 -optimize -grayscale"},
        TSettingCase{"FastInteg", [](TJPEGImage& j) { j.DCTMethod = TDCTMethod::FastInteg; }, "-quality 75 -optimize -dct fast"},
        TSettingCase{"FloatingPoint", [](TJPEGImage& j) { j.DCTMethod = TDCTMethod::FloatingPoint; }, "-quality 75 -optimize -dct float"},
        TSettingCase{"Quality0", [](TJPEGImage& j) { j.Quality = 0; }, "-quality 1 -optimize", "quality 0 is quality 1"},
        TSettingCase{"Quality10", [](TJPEGImage& j) { j.Quality = 10; }, "-quality 10 -optimize", "16-bit tables, not forced to baseline"},
        TSettingCase{"Quality100", [](TJPEGImage& j) { j.Quality = 100; }, "-quality 100 -optimize"}),
    testing::TRowName());

// 203x150 with seed 7; every rectangle below lies wholly inside it.
void FillPictureWithAlpha(TBitmap32& picture) { Fill(picture, PhotoLike(203, 150, 7)); }

struct TRectCase {
  const char* Name;
  // Left, top, right, bottom, with right and bottom exclusive: {50, 40, 63, 47} is 13 x 7 pixels.
  TRect Area;
};

struct TRectSetting {
  const char* Name;
  std::function<void(TJPEGImage&)> Set;
};

void PrintTo(const TRectCase& c, std::ostream* out) { *out << c.Name; }
void PrintTo(const TRectSetting& c, std::ostream* out) { *out << c.Name; }

// The save encodes each fragment straight from the picture's rows; the file must be the one a
// picture of just those pixels gives, whatever the padding bytes hold.
class JpgImgRect : public ::testing::TestWithParam<std::tuple<TRectCase, TRectSetting>> {};

TEST_P(JpgImgRect, GivesTheSameBytesAsItsCopy) {
  const auto& [r, setting] = GetParam();
  TBitmap32 picture, copy;
  FillPictureWithAlpha(picture);
  // The copy holds only the rectangle's pixels with alpha forced to 0xFF, so it differs from the
  // picture in position and alpha alone.
  copy.SetSize(r.Area.Width(), r.Area.Height());
  for (int y = 0; y < copy.Height(); ++y)
    for (int x = 0; x < copy.Width(); ++x) copy.SetPixel(x, y, picture.Pixel(r.Area.Left + x, r.Area.Top + y) | 0xFF000000u);
  TJPEGImage jpeg;
  setting.Set(jpeg);
  TMemoryStream stream;
  // Only the rectangle is saved, straight from the full picture, with the same settings object
  // used for the copy's encoding below.
  jpeg.SaveRectToStream(picture, r.Area, &stream);
  EXPECT_EQ(stream.Bytes(), Encode(jpeg, copy));
}

// Combine runs every rectangle under every setting: 4 x 5 = 20 rows.
INSTANTIATE_TEST_SUITE_P(
    , JpgImgRect,
    ::testing::Combine(
        ::testing::Values(TRectCase{"TopLeftPixel", {0, 0, 1, 1}}, TRectCase{"Inside13x7", {50, 40, 63, 47}},
                          TRectCase{"BottomRightEdge", {150, 100, 203, 150}}, TRectCase{"WholePicture", {0, 0, 203, 150}}),
        ::testing::Values(TRectSetting{"Defaults", [](TJPEGImage&) {}},
                          TRectSetting{"Progressive", [](TJPEGImage& j) { j.Progressive = true; }},
                          TRectSetting{"Grey", [](TJPEGImage& j) { j.GrayScale = true; }},
                          TRectSetting{"FloatStandardTables", [](TJPEGImage& j) { j.DCTMethod = TDCTMethod::FloatingPoint; j.FastProcessing = true; }},
                          TRectSetting{"Quality100", [](TJPEGImage& j) { j.Quality = 100; }})),
    [](const ::testing::TestParamInfo<std::tuple<TRectCase, TRectSetting>>& row) {
      // Joins both names, e.g. Inside13x7_Progressive.
      return std::string(std::get<0>(row.param).Name) + "_" + std::get<1>(row.param).Name;
    });

// And so, with the defaults, what cjpeg writes from those pixels.
TEST(JpgImg, ARectangleOfAPictureIsWhatCjpegWritesFromItsPixels) {
  TTempDir dir;
  TBitmap32 picture;
  FillPictureWithAlpha(picture);
  // 13 x 7 pixels with three components; Data fills below with 91 pixels, 273 bytes.
  TSamples inner{13, 7, 3, {}};
  // Walks the same {50, 40, 63, 47} area the save below uses, top row first, giving cjpeg exactly
  // the pixels of the rectangle.
  for (int y = 40; y < 47; ++y)
    for (int x = 50; x < 63; ++x) {
      const TColor32 c = picture.Pixel(x, y);
      inner.Data.insert(inner.Data.end(), {RedOf(c), GreenOf(c), BlueOf(c)});
    }
  const auto expected = Cjpeg(dir, inner, "-quality 75 -optimize -dct int -sample 2x2");
  SKIP_WITHOUT_CJPEG(expected);
  TJPEGImage jpeg;
  TMemoryStream stream;
  jpeg.SaveRectToStream(picture, {50, 40, 63, 47}, &stream);
  EXPECT_EQ(stream.Bytes(), expected);
}

TEST(JpgImg, TopRowFirstAndRedStaysRed) {
  // Red above, blue below: a swapped byte order or a bottom-up walk shows at once.
  TSamples pixels = Uniform(21, 32, 255, 0, 0);
  // Each row is 21 * 3 = 63 bytes and 32 rows split evenly, so Data.size() / 2 = 1008 is the first
  // byte of row 16; from there each pixel gets red 0 and blue 255.
  for (std::size_t i = pixels.Data.size() / 2; i < pixels.Data.size(); i += 3) {
    pixels.Data[i] = 0;
    pixels.Data[i + 2] = 255;
  }
  TJPEGImage jpeg;
  TBitmap32 picture;
  Fill(picture, pixels);
  // Decoded by the reference decoder, not by the loader under test.
  const TSamples decoded = DecodeReferenceRGB(Encode(jpeg, picture));
  ASSERT_EQ(decoded.Width, 21);
  ASSERT_EQ(decoded.Height, 32);
  auto at = [&](int x, int y, int c) { return decoded.Data[(static_cast<std::size_t>(y) * 21 + static_cast<std::size_t>(x)) * 3 + static_cast<std::size_t>(c)]; };
  // Rows 2 and 29 lie well away from the colour change at row 16, so the thresholds of 230 and 25
  // leave room for lossy coding.
  EXPECT_GT(at(10, 2, 0), 230);
  EXPECT_LT(at(10, 2, 2), 25);
  EXPECT_LT(at(10, 29, 0), 25);
  EXPECT_GT(at(10, 29, 2), 230);
}

TEST(JpgImg, SamePictureTwiceGivesTheSameBytes) {
  TJPEGImage jpeg;
  TBitmap32 picture;
  Fill(picture, PhotoLike(123, 45));
  // The same encoder object saves twice; any state kept between saves would show as different
  // bytes.
  const auto first = Encode(jpeg, picture);
  EXPECT_EQ(Encode(jpeg, picture), first);
  // The bytes must also decode to a picture of the original width.
  EXPECT_EQ(DecodeReferenceRGB(first).Width, 123);
}

TEST(JpgImg, LibraryErrorsCarryTheLibrarysMessage) {
  TJPEGImage jpeg;
  TBitmap32 picture;
  // A 70000 x 1 picture serves both the empty rectangles and one wider than the library allows.
  picture.SetSize(70000, 1);
  TMemoryStream stream;
  // Zero-height rectangles give the library no rows; the expected text is libjpeg's own message.
  EXPECT_THROW_MSG(jpeg.SaveRectToStream(picture, {0, 0, 0, 0}, &stream), EJPEGException, "Premature end of input file");
  EXPECT_THROW_MSG(jpeg.SaveRectToStream(picture, {0, 0, 5, 0}, &stream), EJPEGException, "Premature end of input file");
  // The full 70000-pixel width is past the limit named in the message, so the save fails before
  // any pixels.
  EXPECT_THROW_MSG(jpeg.SaveRectToStream(picture, {0, 0, 70000, 1}, &stream), EJPEGException,
                   "Maximum supported image dimension is 65500 pixels");
  // None of the three failed saves left bytes in the stream.
  EXPECT_TRUE(stream.Bytes().empty());
  jpeg.SaveRectToStream(picture, {0, 0, 5, 1}, nullptr);  // no stream: nothing to do
}

// A memory stream that cannot grow stands for an allocation that failed: that is short memory,
// never a full disk.
TEST(JpgImg, AMemoryStreamThatCannotGrowIsReportedAsMemory) {
  struct TFullMemory : TMemoryStream {
    // Accepts no byte on any call, so the encoder's first buffer flush already fails.
    std::size_t Write(const void*, std::size_t) noexcept override { return 0; }
  } stream;
  TJPEGImage jpeg;
  TBitmap32 picture;
  Fill(picture, PhotoLike(64, 64, 2));
  EXPECT_THROW_MSG(jpeg.SaveRectToStream(picture, {0, 0, 64, 64}, &stream), EJPEGException, "Insufficient memory (case 0)");
}

class JpgImgFile : public ::testing::Test {
protected:
  void SetUp() override {
    // FileSeam's counters and injected failures are cleared before and after each test, so a
    // failure set in one test cannot reach the next.
    FileSeam::Reset();
    TBitmap32 picture;
    Fill(picture, PhotoLike(480, 360));
    TJPEGImage jpeg;
    Expected = Encode(jpeg, picture);
    // More than three 4096-byte blocks, so failing write call 1, 2 or 3 always falls before the
    // last block.
    ASSERT_GT(Expected.size(), 3u * 4096) << "several buffers, so a write can fail midway";
  }
  void TearDown() override { FileSeam::Reset(); }
  TTempDir Dir;
  std::vector<std::uint8_t> Expected;
};

TEST_F(JpgImgFile, WritesInBlocksOf4096AndOverwrites) {
  const std::string path = Dir.File("out.jpg");
  // A 100000-byte file of ones, larger than the encoding, so a save that did not replace it would
  // leave its tail behind.
  WriteBytes(path, std::vector<std::uint8_t>(100000, 1));
  SaveEncodedToFile(Expected, path);
  EXPECT_EQ(ReadBytes(path), Expected);
  EXPECT_EQ(FileSeam::CreateCalls(), 1);
  // (size + 4095) / 4096 rounds up: 13000 bytes take 4 writes, the last of 712 bytes.
  EXPECT_EQ(static_cast<std::size_t>(FileSeam::WriteCalls()), (Expected.size() + 4095) / 4096);
}

TEST_F(JpgImgFile, CannotCreateGivesTheAbsolutePathAndTheSystemsText) {
  const std::filesystem::path before = std::filesystem::current_path();
  // The relative path below is resolved against the temporary directory; the message must name it
  // absolutely. The old directory is restored right after.
  std::filesystem::current_path(Dir.Path());
  EXPECT_THROW_MSG(SaveEncodedToFile(Expected, "missing/out.jpg"), EFCreateError,
                   "Cannot create file \"" + Dir.Path() + "/missing/out.jpg\". No such file or directory");
  std::filesystem::current_path(before);
  // The first create call fails with EROFS, and the message carries the system's text for that
  // code.
  FileSeam::FailCreateAt(1, EROFS);
  EXPECT_THROW_MSG(SaveEncodedToFile(Expected, Dir.File("ro.jpg")), EFCreateError,
                   "Cannot create file \"" + Dir.File("ro.jpg") + "\". Read-only file system");
  // Nothing was created and no write was tried.
  EXPECT_FALSE(std::filesystem::exists(Dir.File("ro.jpg")));
  EXPECT_EQ(FileSeam::WriteCalls(), 0) << "nothing was written";
}

TEST_F(JpgImgFile, AFailedWriteLeavesNoFile) {
  for (int call : {1, 2, 3}) {
    // Counters restart for each call number, so FailWriteAt counts from this save's first write.
    FileSeam::Reset();
    FileSeam::FailWriteAt(call, ENOSPC);
    const std::string path = Dir.File("full" + std::to_string(call) + ".jpg");
    EXPECT_THROW_MSG(SaveEncodedToFile(Expected, path), EJPEGException, "Output file write error --- out of disk space?");
    EXPECT_FALSE(std::filesystem::exists(path)) << "write call " << call;
  }
  FileSeam::Reset();
  // The last, partly filled block.
  FileSeam::FailWriteAt(static_cast<int>((Expected.size() + 4095) / 4096), EIO);
  EXPECT_THROW_MSG(SaveEncodedToFile(Expected, Dir.File("last.jpg")), EJPEGException, "Output file write error --- out of disk space?");
  EXPECT_FALSE(std::filesystem::exists(Dir.File("last.jpg")));
}

TEST_F(JpgImgFile, AFailedWriteKeepsTheFileThatWasThere) {
  // The old file must survive a failure both after some blocks went out and on the very first
  // block.
  const std::string path = Dir.File("kept.jpg");
  const std::vector<std::uint8_t> old(100000, 1);
  WriteBytes(path, old);
  FileSeam::FailWriteAt(2, ENOSPC);
  EXPECT_THROW_MSG(SaveEncodedToFile(Expected, path), EJPEGException, "Output file write error --- out of disk space?");
  FileSeam::Reset();
  FileSeam::FailWriteAt(1, EIO);
  EXPECT_THROW_MSG(SaveEncodedToFile(Expected, path), EJPEGException, "Output file write error --- out of disk space?");
  EXPECT_EQ(ReadBytes(path), old);
  std::size_t entries = 0;
  // Counts everything in the directory, including any leftover temporary file.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(Dir.Path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file stays";
  FileSeam::Reset();
  // With the seam cleared the same path is saved normally and now holds the new encoding.
  SaveEncodedToFile(Expected, path);
  EXPECT_EQ(ReadBytes(path), Expected);
}

}  // namespace
}  // namespace mosaicer
