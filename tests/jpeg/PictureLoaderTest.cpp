// Loading picture files: the extension table, open failures, and JPEG decoding checked against
// libjpeg's own output.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <ostream>
#include <set>
#include <string>
#include <tuple>

#include <jpeglib.h>
#include <jerror.h>

#include "jpeg/PictureLoader.h"
#include "runtime/Exceptions.h"
#include "tests/support/ExpectThrow.h"
#include "tests/support/NamedRows.h"
#include "tests/support/TestPictures.h"

namespace mosaicer {
namespace {

using namespace mosaicer::testing;

// Every pixel of bitmap equals the reference RGB samples, with alpha 255.
void ExpectSamePixels(const TBitmap32& bitmap, const TSamples& reference) {
  // Stops at the first mismatch, with its position, instead of listing every pixel of a large
  // picture.
  ASSERT_EQ(bitmap.Width(), reference.Width);
  ASSERT_EQ(bitmap.Height(), reference.Height);
  for (int y = 0; y < reference.Height; ++y)
    for (int x = 0; x < reference.Width; ++x) {
      // The reference is packed RGB with three bytes per pixel and no row padding.
      const std::uint8_t* p = &reference.Data[(static_cast<std::size_t>(y) * static_cast<std::size_t>(reference.Width) + static_cast<std::size_t>(x)) * 3];
      ASSERT_EQ(bitmap.Pixel(x, y), Color32(p[0], p[1], p[2])) << "at " << x << "," << y;
    }
}

class PictureLoader : public ::testing::Test {
protected:
  TTempDir Dir;
  TBitmap32 Bitmap;
};

TEST(PictureExtension, IsTheTextAfterTheLastDotOfTheName) {
  EXPECT_EQ(PictureExtension("a/b/photo.JPG"), "JPG");
  EXPECT_EQ(PictureExtension("holiday.photo.jpeg"), "jpeg");
  EXPECT_EQ(PictureExtension("photo"), "");
  // A dot in a directory name does not count, and a name ending in a dot has an empty extension.
  EXPECT_EQ(PictureExtension("dir.jpg/photo"), "");
  EXPECT_EQ(PictureExtension("photo."), "");
  EXPECT_EQ(PictureExtension(".jpg"), "jpg");
}

struct TColourCase {
  const char* Name;
  int W, H;
  bool Progressive;
};

void PrintTo(const TColourCase& c, std::ostream* out) { *out << c.Name; }

class PictureLoaderColour : public PictureLoader, public ::testing::WithParamInterface<TColourCase> {};

TEST_P(PictureLoaderColour, MatchesLibjpegPixelForPixel) {
  const TColourCase& c = GetParam();
  // Quality 80, either baseline or progressive, compared pixel for pixel with the reference
  // decoder.
  const auto jpeg = EncodeJPEG(PhotoLike(c.W, c.H, 3), {.Quality = 80, .Progressive = c.Progressive});
  const std::string path = Dir.File("p.jpg");
  WriteBytes(path, jpeg);
  LoadPictureFromFile(Bitmap, path);
  ExpectSamePixels(Bitmap, DecodeReferenceRGB(jpeg));
}

INSTANTIATE_TEST_SUITE_P(, PictureLoaderColour,
                         ::testing::Values(TColourCase{"OnePixel", 1, 1, false}, TColourCase{"Odd17x9", 17, 9, false},
                                           TColourCase{"Whole64x48", 64, 48, false},
                                           TColourCase{"Progressive333x101", 333, 101, true},
                                           TColourCase{"Tall8x200", 8, 200, false}),
                         testing::TRowName());

class PictureLoaderExtensions : public PictureLoader, public ::testing::WithParamInterface<const char*> {};

TEST_P(PictureLoaderExtensions, AreTakenInAnyCase) {
  const std::string path = Dir.File(std::string("a.") + GetParam());
  // A real JPEG, so only the extension's case decides whether it loads.
  WriteJPEG(path, Uniform(4, 4, 10, 200, 30));
  LoadPictureFromFile(Bitmap, path);
  EXPECT_EQ(Bitmap.Width(), 4);
}

INSTANTIATE_TEST_SUITE_P(, PictureLoaderExtensions, ::testing::Values("JPG", "Jpeg", "jpe"),
                         [](const ::testing::TestParamInfo<const char*>& row) { return std::string(row.param); });

TEST_F(PictureLoader, UnknownExtensionsAreRefusedAsWritten) {
  WriteJPEG(Dir.File("a.GIF"), Uniform(4, 4, 1, 2, 3));
  // The message keeps the extension's case as written. A missing file is refused by its extension
  // before any open, and a name with no extension shows "(.)".
  EXPECT_THROW_MSG(LoadPictureFromFile(Bitmap, Dir.File("a.GIF")), EInvalidGraphic, "Unknown picture file extension (.GIF)");
  EXPECT_THROW_MSG(LoadPictureFromFile(Bitmap, Dir.File("missing.gif")), EInvalidGraphic,
                   "Unknown picture file extension (.gif)");
  EXPECT_THROW_MSG(LoadPictureFromFile(Bitmap, Dir.File("photo")), EInvalidGraphic, "Unknown picture file extension (.)");
  EXPECT_THROW_MSG(LoadPictureFromFile(Bitmap, Dir.File("a.tiff")), EInvalidGraphic, "Unknown picture file extension (.tiff)");
}

TEST_F(PictureLoader, TheExtensionChoosesTheDecoderAndMetafilesAreRefused) {
  // A JPEG file under another known extension goes to that format's decoder.
  WriteJPEG(Dir.File("a.Bmp"), Uniform(4, 4, 1, 2, 3));
  // JPEG bytes under .Bmp reach the BMP decoder, whose own message proves the extension chose it.
  EXPECT_THROW_MSG(LoadPictureFromFile(Bitmap, Dir.File("a.Bmp")), EInvalidGraphic,
                   "The BMP file cannot be read: it does not start with \"BM\"");
  for (const char* name : {"a.wmf", "a.EMF"}) {
    WriteJPEG(Dir.File(name), Uniform(4, 4, 1, 2, 3));
    EXPECT_THROW_MSG(LoadPictureFromFile(Bitmap, Dir.File(name)), EInvalidGraphic, "This metafile cannot be drawn here.");
  }
}

TEST_F(PictureLoader, FilesThatCannotBeOpened) {
  const std::string missing = Dir.File("missing.jpg");
  EXPECT_THROW_MSG(LoadPictureFromFile(Bitmap, missing), EFOpenError,
                   "Cannot open file \"" + missing + "\". No such file or directory");
  const std::string folder = Dir.File("folder.jpg");
  std::filesystem::create_directory(folder);
  EXPECT_THROW_MSG(LoadPictureFromFile(Bitmap, folder), EFOpenError, "Cannot open file \"" + folder + "\". Is a directory");
  // A pipe must be refused, not waited on.
  const std::string fifo = Dir.File("pipe.jpg");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO is refused with the system's "Invalid argument" text instead of blocking on a reader.
  EXPECT_THROW_MSG(LoadPictureFromFile(Bitmap, fifo), EFOpenError, "Cannot open file \"" + fifo + "\". Invalid argument");
  EXPECT_TRUE(Bitmap.Empty());
}

TEST_F(PictureLoader, ZeroByteFileIsAnEmptyPicture) {
  WriteBytes(Dir.File("empty.jpg"), {});
  // The 5x5 size shows that a zero-byte file empties the bitmap instead of raising an error.
  Bitmap.SetSize(5, 5);
  LoadPictureFromFile(Bitmap, Dir.File("empty.jpg"));
  EXPECT_EQ(Bitmap.Width(), 0);
  EXPECT_EQ(Bitmap.Height(), 0);
}

TEST(PictureErrors, AJpegErrorCarriesItsCodeAndTheLibrarysText) {
  // what() gives only the code; the library's text is kept apart in Detail, empty when none was
  // given.
  EXPECT_STREQ(EJPEG(53).what(), "JPEG error #53");
  EXPECT_EQ(EJPEG(53).Detail(), "");
  const EJPEG withDetail(41, "Corrupt JPEG data");
  EXPECT_STREQ(withDetail.what(), "JPEG error #41");
  EXPECT_EQ(withDetail.Detail(), "Corrupt JPEG data");
  EXPECT_EQ(withDetail.MessageCode(), 41);
}

TEST_F(PictureLoader, HeaderErrorsLeaveTheBitmapAlone) {
  Bitmap.SetSize(3, 2);
  Bitmap.Fill(Color32(1, 2, 3));
  WriteBytes(Dir.File("text.jpg"), {'h', 'e', 'l', 'l', 'o', '\n'});
  EXPECT_THROW_MSG(LoadPictureFromFile(Bitmap, Dir.File("text.jpg")), EJPEG, "JPEG error #53");
  // Only the start-of-image marker: the data ends before any header.
  WriteBytes(Dir.File("soi.jpg"), {0xFF, 0xD8});
  EXPECT_THROW(LoadPictureFromFile(Bitmap, Dir.File("soi.jpg")), EJPEG);
  // The bitmap keeps its 3x2 size and its fill after both header failures.
  EXPECT_EQ(Bitmap.Width(), 3);
  EXPECT_EQ(Bitmap.Pixel(2, 1), Color32(1, 2, 3));
}

TEST_F(PictureLoader, ErrorsWhileDecodingPixelsEmptyTheBitmap) {
  // Two components have no colour conversion: the header reads, the decoding then fails.
  TSamples two{6, 6, 2, std::vector<std::uint8_t>(72, 100)};
  jpeg_compress_struct info {};
  jpeg_error_mgr err {};
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = 6;
  info.image_height = 6;
  info.input_components = 2;
  // JCS_UNKNOWN with two components lets libjpeg encode samples no decoder can turn into RGB.
  info.in_color_space = JCS_UNKNOWN;
  jpeg_set_defaults(&info);
  jpeg_start_compress(&info, TRUE);
  for (int y = 0; y < 6; ++y) {
    // Each row is 6 pixels of 2 components, 12 bytes.
    JSAMPROW row = two.Data.data() + y * 12;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  WriteBytes(Dir.File("two.jpg"), std::vector<std::uint8_t>(out, out + size));
  // jpeg_mem_dest allocated the output with malloc, so it is released with free after copying.
  std::free(out);

  Bitmap.SetSize(3, 2);
  EXPECT_THROW_MSG(LoadPictureFromFile(Bitmap, Dir.File("two.jpg")), EJPEG,
                   "JPEG error #" + std::to_string(JERR_CONVERSION_NOTIMPL));
  // Unlike the header failures, a failure during decoding leaves the bitmap empty.
  EXPECT_TRUE(Bitmap.Empty());
}

TEST_F(PictureLoader, GreyPicturesUseAtMost236EqualChannelLevels) {
  // Each row runs x from 0 to 255, a full grey ramp at quality 100.
  TSamples grey{256, 64, 1, {}};
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 256; ++x) grey.Data.push_back(static_cast<std::uint8_t>(x));
  WriteJPEG(Dir.File("grey.jpg"), grey, {.Layout = TJpegLayout::Grey, .Quality = 100});
  LoadPictureFromFile(Bitmap, Dir.File("grey.jpg"));
  ASSERT_EQ(Bitmap.Width(), 256);
  std::set<std::uint8_t> levels;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 256; ++x) {
      const TColor32 p = Bitmap.Pixel(x, y);
      ASSERT_EQ(AlphaOf(p), 255);
      ASSERT_EQ(RedOf(p), GreenOf(p));
      ASSERT_EQ(GreenOf(p), BlueOf(p));
      levels.insert(RedOf(p));
    }
  // The 236-level cap still leaves a full ramp most of them.
  EXPECT_LE(levels.size(), 236u);
  EXPECT_GT(levels.size(), 200u) << "a full ramp uses most levels";
  // Dithering keeps the ramp's brightness: the column averages follow x.
  for (int x : {0, 64, 128, 200, 255}) {
    double sum = 0;
    for (int y = 0; y < 64; ++y) sum += RedOf(Bitmap.Pixel(x, y));
    // Each column averages its 64 dithered rows, which must stay within 3 levels of x.
    EXPECT_NEAR(sum / 64, x, 3.0) << "column " << x;
  }
}

TEST_F(PictureLoader, TruncatedFilesDecodeAsFarAsTheyGo) {
  const auto full = EncodeJPEG(PhotoLike(320, 240, 5));
  const TSamples reference = DecodeReferenceRGB(full);
  // The first half of the file, enough for the top rows of blocks.
  const std::vector<std::uint8_t> half(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(full.size() / 2));
  WriteBytes(Dir.File("half.jpg"), half);
  LoadPictureFromFile(Bitmap, Dir.File("half.jpg"));
  // A cut file still gives the full picture size.
  ASSERT_EQ(Bitmap.Width(), 320);
  ASSERT_EQ(Bitmap.Height(), 240);
  // The first rows were all there.
  for (int x = 0; x < 320; ++x) {
    const std::uint8_t* p = &reference.Data[static_cast<std::size_t>(x) * 3];
    ASSERT_EQ(Bitmap.Pixel(x, 0), Color32(p[0], p[1], p[2])) << x;
  }
}

struct TInkCase {
  const char* Name;
  bool Adobe, Ycck;
};

void PrintTo(const TInkCase& c, std::ostream* out) { *out << c.Name; }

class PictureLoaderInk : public PictureLoader, public ::testing::WithParamInterface<TInkCase> {};

TEST_P(PictureLoaderInk, FourComponentPicturesComeOutInRGB) {
  const TInkCase& c = GetParam();
  // Left half red, right half dark blue, as ink: red is magenta + yellow, the blue is cyan
  // + magenta + some black.
  TSamples ink{16, 16, 4, {}};
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      // Ink values cyan, magenta, yellow, black: red is magenta + yellow, the dark blue cyan +
      // magenta + black 128.
      const std::uint8_t red[4] = {0, 255, 255, 0}, blue[4] = {255, 255, 0, 128};
      const std::uint8_t* p = x < 8 ? red : blue;
      // For the Adobe rows each ink value is written as 255 minus itself.
      for (int k = 0; k < 4; ++k) ink.Data.push_back(c.Adobe ? static_cast<std::uint8_t>(255 - p[k]) : p[k]);
    }
  const std::string path = Dir.File(std::string(c.Name) + ".jpg");
  WriteJPEG(path, ink, {.Layout = TJpegLayout::Cmyk, .Quality = 100, .AdobeMarker = c.Adobe, .Ycck = c.Ycck});
  LoadPictureFromFile(Bitmap, path);
  const TColor32 left = Bitmap.Pixel(2, 8), right = Bitmap.Pixel(13, 8);
  EXPECT_EQ(AlphaOf(left), 255);
  EXPECT_NEAR(RedOf(left), 255, 6);
  EXPECT_NEAR(GreenOf(left), 0, 6);
  EXPECT_NEAR(BlueOf(left), 0, 6);
  EXPECT_NEAR(RedOf(right), 0, 6);
  EXPECT_NEAR(GreenOf(right), 0, 6);
  // Cyan and magenta at 255 remove red and green, and black 128 leaves blue near 255 - 128 = 127.
  EXPECT_NEAR(BlueOf(right), 127, 6);
}

INSTANTIATE_TEST_SUITE_P(, PictureLoaderInk,
                         ::testing::Values(TInkCase{"AdobeYcck", true, true}, TInkCase{"AdobeCmyk", true, false},
                                           TInkCase{"PlainCmyk", false, false}),
                         testing::TRowName());

TEST_F(PictureLoader, ArithmeticCodedPicturesDecode) {
  const auto jpeg = EncodeJPEG(PhotoLike(40, 30, 9), {.Arithmetic = true});
  WriteBytes(Dir.File("arith.jpg"), jpeg);
  LoadPictureFromFile(Bitmap, Dir.File("arith.jpg"));
  ExpectSamePixels(Bitmap, DecodeReferenceRGB(jpeg));
}

TEST_F(PictureLoader, AbsurdClaimedSizeIsRefusedBeforeAllocating) {
  // The header claims 65500 x 65500 while the data holds only 16 x 16 pixels.
  const auto jpeg = WithClaimedSize(EncodeJPEG(Uniform(16, 16, 9, 9, 9)), 65500, 65500);
  WriteBytes(Dir.File("huge.jpg"), jpeg);
  Bitmap.SetSize(2, 2);
  const std::size_t limit = TBitmap32::MaxPixelBytes();
  // The limit drops to 1 GiB for this check and is put back after it.
  TBitmap32::SetMaxPixelBytes(std::size_t{1} << 30);
  EXPECT_THROW_MSG(LoadPictureFromFile(Bitmap, Dir.File("huge.jpg")), EOutOfMemory,
                   "Not enough memory to load the picture: it needs 16367 MiB, and one picture may take at most 1024 MiB");
  TBitmap32::SetMaxPixelBytes(limit);
  EXPECT_EQ(Bitmap.Width(), 2) << "refused before the bitmap is touched";
}

// A progressive file with its own scan script: each row of script is components, Ss, Se, Ah, Al.
std::vector<std::uint8_t> EncodeWithScans(const TSamples& samples, const std::vector<std::array<int, 7>>& script) {
  std::vector<jpeg_scan_info> scans;
  for (const auto& s : script) {
    // s[0] is the component count, s[1] the component of a single-component scan, s[2] and s[3]
    // the band Ss..Se, s[4] and s[5] Ah and Al.
    jpeg_scan_info scan{};
    scan.comps_in_scan = s[0];
    // An interleaved scan takes components 0, 1 and 2 in order; a single-component scan takes
    // s[1].
    for (int c = 0; c < s[0]; ++c) scan.component_index[c] = s[0] == 1 ? s[1] : c;
    scan.Ss = s[2];
    scan.Se = s[3];
    scan.Ah = s[4];
    scan.Al = s[5];
    scans.push_back(scan);
  }
  jpeg_compress_struct info{};
  jpeg_error_mgr err{};
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &out, &size);
  info.image_width = static_cast<JDIMENSION>(samples.Width);
  info.image_height = static_cast<JDIMENSION>(samples.Height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  // scan_info points into scans, which stays alive until compression has finished.
  info.scan_info = scans.data();
  info.num_scans = static_cast<int>(scans.size());
  jpeg_start_compress(&info, TRUE);
  for (int y = 0; y < samples.Height; ++y) {
    // JSAMPROW is not const, so the const samples are cast for jpeg_write_scanlines, which only
    // reads them.
    JSAMPROW row = const_cast<JSAMPROW>(samples.Data.data() + std::size_t(y) * std::size_t(samples.Width) * 3);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::vector<std::uint8_t> bytes(out, out + size);
  std::free(out);
  return bytes;
}

// DC of all three components (comp field unused for interleaved scans), then bands.
std::vector<std::array<int, 7>> OneBandPerScan() {
  std::vector<std::array<int, 7>> script = {{3, 0, 0, 0, 0, 0, 0}};
  // Each of the 63 AC coefficients of component 0 gets its own scan.
  for (int k = 1; k < 64; ++k) script.push_back({1, 0, k, k, 0, 0, 0});
  // Components 1 and 2 each take their whole AC band in one scan, for 1 + 63 + 2 = 66 scans.
  script.push_back({1, 1, 1, 63, 0, 0, 0});
  script.push_back({1, 2, 1, 63, 0, 0, 0});
  return script;
}

struct TScanCase {
  const char* Name;
  std::vector<std::uint8_t> (*Make)();
  bool Refused;
};

// Each scan of a multi-scan file walks the picture's blocks again; the work of the scans is
// bounded, not their count, so files of many small scans load and floods of large ones do not.
class PictureLoaderScans : public PictureLoader, public ::testing::WithParamInterface<TScanCase> {};

TEST_P(PictureLoaderScans, TheirWorkIsBounded) {
  const auto jpeg = GetParam().Make();
  WriteBytes(Dir.File("scans.jpg"), jpeg);
  // The 3x2 size tells whether a refused file left the bitmap empty.
  Bitmap.SetSize(3, 2);
  const std::uint64_t before = BytesReadSoFar();
  if (!GetParam().Refused) {
    LoadPictureFromFile(Bitmap, Dir.File("scans.jpg"));
    // An accepted file must decode to its full 64-pixel width.
    EXPECT_EQ(Bitmap.Width(), 64);
    return;
  }
  EXPECT_THROW_MSG(LoadPictureFromFile(Bitmap, Dir.File("scans.jpg")), EInvalidGraphic,
                   "The JPEG file's scans would take more than three times the decoding work of libjpeg's own "
                   "progression, more than any encoder writes, so it is refused");
  EXPECT_TRUE(Bitmap.Empty()) << "no half-decoded picture stays";
  // Under 200 KiB read means loading stopped at the scan past the bound, not at the end of the
  // file.
  EXPECT_LT(BytesReadSoFar() - before, 200u * 1024) << "reading stops at the scan past the bound";
}

const TSamples kScanPicture = PhotoLike(64, 48, 2);

// The first four rows stay within the bound, the last two exceed it by repeating a scan 20000 or
// 12 times.
INSTANTIATE_TEST_SUITE_P(
    , PictureLoaderScans,
    ::testing::Values(
        TScanCase{"LibjpegProgression", [] { return EncodeJPEG(kScanPicture, {.Progressive = true}); }, false},
        TScanCase{"SixtySixScansOneBandEach", [] { return EncodeWithScans(kScanPicture, OneBandPerScan()); }, false},
        TScanCase{"LibjpegProgressionAndItsLastScanTwiceMore",
                  [] { return WithRepeatedLastScan(EncodeJPEG(kScanPicture, {.Progressive = true}), 2); }, false},
        TScanCase{"ManySmallDcRefinements", [] {
                    return WithRepeatedLastScan(EncodeWithScans(kScanPicture, {{3, 0, 0, 0, 0, 1, 0}, {3, 0, 0, 0, 1, 0, 0}}), 150);
                  }, false},
        TScanCase{"LastScanFlood",
                  [] { return WithRepeatedLastScan(EncodeJPEG(kScanPicture, {.Progressive = true}), 20000); }, true},
        TScanCase{"FullScansRepeated", [] {
                    return WithRepeatedLastScan(EncodeWithScans(kScanPicture, {{3, 0, 0, 0, 0, 0, 0}, {1, 0, 1, 63, 0, 1, 0},
                                                                              {1, 0, 1, 63, 1, 0, 0}}), 12);
                  }, true}),
    testing::TRowName());

TEST_F(PictureLoader, ACutFileSaysWhereItsPictureEnds) {
  const auto baseline = EncodeJPEG(PhotoLike(64, 256, 5));
  WriteBytes(Dir.File("cut.jpg"), std::vector<std::uint8_t>(baseline.begin(), baseline.begin() + std::ptrdiff_t(baseline.size() / 2)));
  TPictureFacts facts;
  // A stale warning that each load must overwrite.
  facts.Warning = "old";
  // The reference keeps reading the field after each load.
  const std::string& warning = facts.Warning;
  LoadPictureFromFile(Bitmap, Dir.File("cut.jpg"), TLoadMode::Displayed, &facts);
  const std::size_t below = warning.find(" are grey.");
  ASSERT_EQ(warning.rfind("The picture ends early: the rows below ", 0), 0u) << warning;
  // 39 is the length of "The picture ends early: the rows below ", so the number runs from there
  // to " are grey.".
  const int row = std::stoi(warning.substr(39, below - 39));
  // Half of the 256-row file's bytes ends somewhere between rows 64 and 192.
  EXPECT_GT(row, 64);
  EXPECT_LT(row, 192);
  EXPECT_EQ(row % 16, 0) << "a whole row of blocks";

  const auto progressive = EncodeJPEG(PhotoLike(64, 256, 5), {.Progressive = true});
  // Without its last 300 bytes the progressive file lacks later scans, so the whole picture is
  // there but coarser.
  WriteBytes(Dir.File("cut.jpg"), std::vector<std::uint8_t>(progressive.begin(), progressive.end() - 300));
  LoadPictureFromFile(Bitmap, Dir.File("cut.jpg"), TLoadMode::Displayed, &facts);
  EXPECT_NE(warning.find(" lack detail."), std::string::npos) << warning;

  // Whole files, and one without its end marker, say nothing.
  for (const auto& whole : {baseline, progressive, std::vector<std::uint8_t>(baseline.begin(), baseline.end() - 2)}) {
    WriteBytes(Dir.File("whole.jpg"), whole);
    LoadPictureFromFile(Bitmap, Dir.File("whole.jpg"), TLoadMode::Displayed, &facts);
    EXPECT_EQ(warning, "");
  }
}

TEST_F(PictureLoader, MetadataBeforeTheFrameIsSkippedNotTakenForJunk) {
  // 72 MiB of APP1 segments, each skipped by its length.
  const auto jpeg = EncodeJPEG(PhotoLike(40, 30, 4));
  // The start-of-image marker first, then the segments, then the rest of the original file.
  std::vector<std::uint8_t> big(jpeg.begin(), jpeg.begin() + 2);
  // Length 0xFFFF counts its own two bytes, so with the two-byte marker each segment spans 65537
  // bytes.
  std::vector<std::uint8_t> segment = {0xFF, 0xE1, 0xFF, 0xFF};
  segment.resize(65537, 0);
  // 72 * 16 = 1152 segments, about 72 MiB.
  for (int i = 0; i < 72 * 16; ++i) big.insert(big.end(), segment.begin(), segment.end());
  big.insert(big.end(), jpeg.begin() + 2, jpeg.end());
  WriteBytes(Dir.File("meta.jpg"), big);
  LoadPictureFromFile(Bitmap, Dir.File("meta.jpg"));
  ExpectSamePixels(Bitmap, DecodeReferenceRGB(jpeg));
}

TEST_F(PictureLoader, ManyMarkersCostOnlyTheirBytes) {
  const auto jpeg = EncodeJPEG(PhotoLike(40, 30, 4));
  WriteBytes(Dir.File("comments.jpg"), WithComments(jpeg, 200000));
  LoadPictureFromFile(Bitmap, Dir.File("comments.jpg"));
  ExpectSamePixels(Bitmap, DecodeReferenceRGB(jpeg));
}

// A picture followed by a 20 GiB sparse tail, with and without its end marker: the loader reads
// the picture, at most a bounded stretch of what follows, and gives the file's true size.
class PictureLoaderTail : public PictureLoader, public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(PictureLoaderTail, LoadingStopsAtTheEndOfThePicture) {
  // 20 GiB, far more than could be read in a test.
  constexpr std::int64_t kTail = std::int64_t{20} << 30;
  const auto [progressive, endMarker] = GetParam();
  auto jpeg = EncodeJPEG(PhotoLike(96, 64, 8), {.Progressive = progressive});
  const TSamples reference = DecodeReferenceRGB(jpeg);
  // Dropping the last two bytes removes the end marker.
  if (!endMarker) jpeg.resize(jpeg.size() - 2);
  const std::string path = Dir.File("tail.jpg");
  WriteBytes(path, jpeg);
  // Extends the file with a sparse tail of zero bytes.
  ASSERT_EQ(::truncate(path.c_str(), kTail), 0);
  const std::uint64_t before = BytesReadSoFar();
  // The loader returns the file's true size, the whole 20 GiB.
  EXPECT_EQ(LoadPictureFromFile(Bitmap, path), kTail);
  // At most 2 MiB read past the picture's own bytes.
  EXPECT_LT(BytesReadSoFar() - before, jpeg.size() + (std::uint64_t{2} << 20));
  ExpectSamePixels(Bitmap, reference);
}

INSTANTIATE_TEST_SUITE_P(, PictureLoaderTail, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<bool, bool>>& row) {
                           return std::string(std::get<0>(row.param) ? "Progressive" : "Baseline") +
                                  (std::get<1>(row.param) ? "_WithEndMarker" : "_NoEndMarker");
                         });

}  // namespace
}  // namespace mosaicer
