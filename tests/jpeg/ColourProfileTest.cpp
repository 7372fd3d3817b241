// ICC profiles: chunk reassembly, the sRGB-equivalence rule, and each colour space through the
// loader against LittleCMS's floating-point pipeline on the stored pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <lcms2.h>

#include "jpeg/ColourProfile.h"
#include "jpeg/PictureLoader.h"
#include "runtime/Exceptions.h"
#include "tests/support/NamedRows.h"
#include "tests/support/TestPictures.h"

namespace mosaicer {
namespace {

using namespace mosaicer::testing;

// The profile cases read their files from this system directory, so those files must be installed
// where the tests run.
const std::string kIcc = "/usr/share/color/icc/";
const std::string kGhostscript = kIcc + "ghostscript/";

// Builds one APP2 payload: the signature "ICC_PROFILE" with its terminating zero, then a one-byte
// sequence number and a one-byte count, then the part; for example, Chunk(2, 3, {2, 2}) is 16
// bytes ending 2, 3, 2, 2. The casts keep only the low byte, so numbers above 255 wrap.
std::vector<std::uint8_t> Chunk(int sequence, int count, std::vector<std::uint8_t> part) {
  std::vector<std::uint8_t> p = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0,
                                 static_cast<std::uint8_t>(sequence), static_cast<std::uint8_t>(count)};
  p.insert(p.end(), part.begin(), part.end());
  return p;
}

// Payloads reach the assembler in the listed order; Want is the joined profile, or empty where the
// chunks must be refused.
struct TChunkCase {
  std::string Name;
  std::vector<std::vector<std::uint8_t>> Payloads;
  std::vector<std::uint8_t> Want;
};

class AssembleICC : public ::testing::TestWithParam<TChunkCase> {};

TEST_P(AssembleICC, JoinsTheChunksBySequenceOrRefusesThem) {
  // Each payload vector becomes a span over its own bytes; the vectors stay alive inside
  // GetParam() while the assembler runs.
  std::vector<std::span<const std::uint8_t>> spans(GetParam().Payloads.begin(), GetParam().Payloads.end());
  EXPECT_EQ(AssembleICCProfile(spans), GetParam().Want);
}

// Sequence numbers run from 1 to the count and set the join order regardless of arrival:
// AnyOrder's {3}, {1}, {2} gives {1, 2, 3}. A payload without the signature, like the MPF one, is
// passed over. Gaps, repeats, disagreeing counts, a zero sequence or count, a sequence past the
// count and an empty part all give an empty result.
INSTANTIATE_TEST_SUITE_P(
    , AssembleICC,
    ::testing::Values(TChunkCase{"InOrder", {Chunk(1, 3, {1}), Chunk(2, 3, {2, 2}), Chunk(3, 3, {3})}, {1, 2, 2, 3}},
                      TChunkCase{"AnyOrder", {Chunk(3, 3, {3}), Chunk(1, 3, {1}), Chunk(2, 3, {2})}, {1, 2, 3}},
                      TChunkCase{"OtherApp2Passed", {{'M', 'P', 'F', 0}, Chunk(1, 1, {7})}, {7}},
                      TChunkCase{"None", {}, {}},
                      TChunkCase{"Gap", {Chunk(1, 3, {1}), Chunk(3, 3, {3})}, {}},
                      TChunkCase{"Duplicate", {Chunk(1, 2, {1}), Chunk(1, 2, {1}), Chunk(2, 2, {2})}, {}},
                      TChunkCase{"CountsDisagree", {Chunk(1, 2, {1}), Chunk(2, 3, {2})}, {}},
                      TChunkCase{"SequenceZero", {Chunk(0, 1, {1})}, {}},
                      TChunkCase{"SequencePastCount", {Chunk(2, 1, {1})}, {}},
                      TChunkCase{"CountZero", {Chunk(1, 0, {1})}, {}},
                      TChunkCase{"EmptyChunk", {Chunk(1, 1, {})}, {}}),
    testing::TRowName());

// The first save, with a null buffer, only reports the size; the second fills the vector. The
// bytes outlive the profile, which is closed before returning.
std::vector<std::uint8_t> BuiltInSRGB() {
  cmsHPROFILE p = cmsCreate_sRGBProfile();
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(p, nullptr, &size);
  std::vector<std::uint8_t> bytes(size);
  cmsSaveProfileToMem(p, bytes.data(), &size);
  cmsCloseProfile(p);
  return bytes;
}

struct TEquivalentCase {
  std::string Name;
  std::vector<std::uint8_t> Icc;
  bool Equivalent;
};

class SRGBEquivalent : public ::testing::TestWithParam<TEquivalentCase> {};

// Equivalent is the verdict expected from the profile bytes alone; a grey profile can count as
// equivalent, CMYK never, and 200 bytes of 7 are not a profile at all.
TEST_P(SRGBEquivalent, HoldsForProfilesWithinHalfALevel) {
  EXPECT_EQ(IsSRGBEquivalent(GetParam().Icc), GetParam().Equivalent);
}

INSTANTIATE_TEST_SUITE_P(, SRGBEquivalent,
                         ::testing::Values(TEquivalentCase{"BuiltIn", BuiltInSRGB(), true},
                                           TEquivalentCase{"FreeSRGB", ReadBytes(kIcc + "sRGB.icc"), true},
                                           TEquivalentCase{"GhostscriptSRGB", ReadBytes(kGhostscript + "srgb.icc"), true},
                                           TEquivalentCase{"ExtendedSRGBIsNot", ReadBytes(kGhostscript + "esrgb.icc"), false},
                                           TEquivalentCase{"GreyLikeSRGB", ReadBytes(kGhostscript + "default_gray.icc"), true},
                                           TEquivalentCase{"GreyGamma", ReadBytes(kIcc + "Gray.icc"), false},
                                           TEquivalentCase{"AdobeRGB", ReadBytes(kIcc + "compatibleWithAdobeRGB1998.icc"), false},
                                           TEquivalentCase{"ProPhoto", ReadBytes(kGhostscript + "rommrgb.icc"), false},
                                           TEquivalentCase{"CmykNever", ReadBytes(kGhostscript + "ps_cmyk.icc"), false},
                                           TEquivalentCase{"Damaged", std::vector<std::uint8_t>(200, 7), false}),
                         testing::TRowName());

// The profile's colours of one pixel in sRGB through LittleCMS in floating point, 0 to 255.
struct TReference {
  // All three handles belong to the object and are released in the destructor. Members initialise
  // in declaration order, so Profile and SRGB exist before Transform is built from them.
  cmsHPROFILE Profile, SRGB;
  cmsHTRANSFORM Transform;
  // format says how the input doubles are laid out (RGB, grey or CMYK); the output is always RGB
  // doubles in sRGB, with perceptual intent.
  TReference(const std::vector<std::uint8_t>& icc, cmsUInt32Number format)
      : Profile(cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()))),
        SRGB(cmsCreate_sRGBProfile()),
        Transform(cmsCreateTransform(Profile, format, SRGB, TYPE_RGB_DBL, INTENT_PERCEPTUAL, 0)) {}
  ~TReference() {
    cmsDeleteTransform(Transform);
    cmsCloseProfile(Profile);
    cmsCloseProfile(SRGB);
  }
  // Runs one pixel through LittleCMS, clamps each output to 0 to 1 and scales it to 0 to 255
  // before comparing; an output of 0.5 becomes 127.5, which a channel of 128 meets within a
  // tolerance of 1. The loaded pixel must also be opaque.
  void Expect(const std::vector<double>& in, TColor32 got, double tolerance) const {
    double out[3] = {};
    cmsDoTransform(Transform, in.data(), out, 1);
    const std::uint8_t channels[3] = {RedOf(got), GreenOf(got), BlueOf(got)};
    for (int c = 0; c < 3; ++c)
      ASSERT_NEAR(channels[c], std::clamp(out[c], 0.0, 1.0) * 255.0, tolerance) << "channel " << c;
    ASSERT_EQ(AlphaOf(got), 255);
  }
};

class ColourThroughTheLoader : public ::testing::Test {
protected:
  TTempDir Dir;
  TBitmap32 Stored, Shown, Untagged;
  TPictureFacts Facts;

  // Writes the same JPEG twice, untagged and with the profile split into chunks of chunk bytes in
  // the given order. It then loads the untagged file normally, the tagged one as stored, and the
  // tagged one as displayed with its facts, so each test compares the three.
  void Load(const std::vector<std::uint8_t>& jpeg, const std::vector<std::uint8_t>& icc, std::size_t chunk = 65519,
            const std::vector<int>& order = {}) {
    WriteBytes(Dir.File("plain.jpg"), jpeg);
    WriteBytes(Dir.File("tagged.jpg"), WithICCProfile(jpeg, icc, chunk, order));
    LoadPictureFromFile(Untagged, Dir.File("plain.jpg"));
    LoadPictureFromFile(Stored, Dir.File("tagged.jpg"), TLoadMode::AsStored);
    LoadPictureFromFile(Shown, Dir.File("tagged.jpg"), TLoadMode::Displayed, &Facts);
  }
  // Compares only over Shown's size, so it relies on Untagged having the same size.
  bool ShownIsUntagged() const {
    for (int y = 0; y < Shown.Height(); ++y)
      for (int x = 0; x < Shown.Width(); ++x)
        if (Shown.Pixel(x, y) != Untagged.Pixel(x, y)) return false;
    return true;
  }
};

TEST_F(ColourThroughTheLoader, AdobeRGBInChunksOutOfOrderIsConvertedAndNamed) {
  const auto icc = ReadBytes(kIcc + "compatibleWithAdobeRGB1998.icc");
  Load(EncodeJPEG(PhotoLike(40, 30, 4)), icc, 97, {3, 1, 2, 5, 4, 6});
  // The order names six sequence numbers, so these bounds make sure that chunks of 97 bytes split
  // the profile into exactly six.
  ASSERT_GT(icc.size(), 5 * 97);
  ASSERT_LE(icc.size(), 6 * 97);
  EXPECT_EQ(Facts.Profile, ProfileDescription(icc));
  EXPECT_FALSE(Facts.Profile.empty());
  EXPECT_FALSE(ShownIsUntagged());
  TReference ref(icc, TYPE_RGB_DBL);
  for (int y = 0; y < Shown.Height(); ++y)
    for (int x = 0; x < Shown.Width(); ++x) {
      const TColor32 s = Stored.Pixel(x, y);
      // Each reference takes the stored pixel, before any conversion, and checks the displayed
      // pixel within one level.
      ref.Expect({RedOf(s) / 255.0, GreenOf(s) / 255.0, BlueOf(s) / 255.0}, Shown.Pixel(x, y), 1.0);
    }
}

// Large enough for the helper threads that convert behind the decoder, and turned, which
// converts afterwards: both give what one conversion of the stored pixels gives.
TEST_F(ColourThroughTheLoader, ConvertingBehindTheDecoderOrAfterTheTurnIsTheSame) {
  const auto icc = ReadBytes(kGhostscript + "rommrgb.icc");
  const auto jpeg = EncodeJPEG(PhotoLike(700, 450, 8));
  Load(jpeg, icc);
  // Stored now holds one conversion of the stored pixels, so the loaded picture must match it
  // exactly, not merely within a tolerance.
  ASSERT_TRUE(ConvertToSRGB(Stored, icc));
  for (int y = 0; y < 450; ++y)
    for (int x = 0; x < 700; ++x) ASSERT_EQ(Shown.Pixel(x, y), Stored.Pixel(x, y)) << x << "," << y;
  // Exif orientation 3 is a turn of 180 degrees, so the pixel at (x, y) must come out at (699 - x,
  // 449 - y).
  WriteBytes(Dir.File("turned.jpg"), WithSegment(WithICCProfile(jpeg, icc), 1, ExifPayload(3)));
  LoadPictureFromFile(Shown, Dir.File("turned.jpg"));
  for (int y = 0; y < 450; ++y)
    for (int x = 0; x < 700; ++x) ASSERT_EQ(Shown.Pixel(699 - x, 449 - y), Stored.Pixel(x, y)) << x << "," << y;
}

// Colours met again are taken from what the thread remembers: the result must be LittleCMS's
// own for every pixel, whatever the repeats, the colours that share a slot, the alpha bytes
// (left as they are in the output), and another transform used in between on the same thread.
TEST(ColourTransform, RememberedColoursAreExactlyLittleCMSs) {
  const auto adobe = ReadBytes(kIcc + "compatibleWithAdobeRGB1998.icc");
  const auto prophoto = ReadBytes(kGhostscript + "rommrgb.icc");
  std::vector<TColor32> palette(20000), in(300000);
  std::uint32_t noise = 7;
  auto next = [&] { return noise = noise * 1664525u + 1013904223u; };
  // A fixed linear congruential sequence makes the data repeatable; the top 24 bits give a colour
  // with zero alpha.
  for (TColor32& c : palette) c = next() >> 8;
  // Drawing 300000 pixels from 20000 colours forces repeats, and a separate draw for the high byte
  // varies alpha on the same colour.
  for (TColor32& c : in) c = palette[(next() >> 8) % palette.size()] | (next() & 0xFF000000u);
  // Adobe comes back after ProPhoto, so the remembered colours must not carry over between
  // transforms on one thread.
  for (const auto* icc : {&adobe, &prophoto, &adobe}) {
    const auto transform = TSRGBTransform::For(*icc, TColourSource::Bgra);
    ASSERT_TRUE(transform);
    cmsHPROFILE profile = cmsOpenProfileFromMem(icc->data(), static_cast<cmsUInt32Number>(icc->size()));
    cmsHPROFILE srgb = cmsCreate_sRGBProfile();
    // No cache and one pixel per call keep the reference free of LittleCMS's own reuse of the
    // previous colour.
    cmsHTRANSFORM plain = cmsCreateTransform(profile, TYPE_BGRA_8, srgb, TYPE_BGRA_8, INTENT_PERCEPTUAL, cmsFLAGS_NOCACHE);
    // want and inPlace start as copies of in, so their alpha bytes are in's wherever the transform
    // leaves them; apart starts with alpha 0x5A, which must survive the conversion.
    std::vector<TColor32> want(in), apart(in.size(), 0x5A000000u), inPlace(in);
    for (std::size_t i = 0; i < in.size(); ++i) cmsDoTransform(plain, &in[i], &want[i], 1);
    cmsDeleteTransform(plain);
    cmsCloseProfile(profile);
    cmsCloseProfile(srgb);
    transform->Convert(in.data(), apart.data(), in.size());
    transform->Convert(inPlace.data(), inPlace.data(), in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      ASSERT_EQ(inPlace[i], want[i]) << i;
      ASSERT_EQ(apart[i], (want[i] & 0xFFFFFFu) | 0x5A000000u) << i;
    }
  }
}

TEST_F(ColourThroughTheLoader, AFailedDecodeStopsTheConversion) {
  // The size is the same as in the threaded test, so the conversion is running behind the decoder
  // when the decode fails.
  const auto refused = WithRepeatedLastScan(EncodeJPEG(PhotoLike(700, 450, 8), {.Progressive = true}), 91);
  WriteBytes(Dir.File("a.jpg"), WithICCProfile(refused, ReadBytes(kGhostscript + "rommrgb.icc")));
  EXPECT_THROW(LoadPictureFromFile(Shown, Dir.File("a.jpg")), EInvalidGraphic);
  EXPECT_TRUE(Shown.Empty());
}

struct TSameCase {
  std::string Name;
  std::vector<std::uint8_t> Icc;
  std::vector<int> Order;
};

// Each case carries a profile that must be ignored, so the displayed pixels must equal the
// untagged decode exactly.
class ColourLeftAlone : public ColourThroughTheLoader, public ::testing::WithParamInterface<TSameCase> {};

TEST_P(ColourLeftAlone, LoadsPixelForPixelAsUntagged) {
  // The Adobe profile is longer than 485 bytes, so chunks of 300 split it into at least two; order
  // {1} writes only the first, and {1, 1, 2} writes the first twice.
  Load(EncodeJPEG(PhotoLike(33, 17, 6)), GetParam().Icc, 300, GetParam().Order);
  EXPECT_TRUE(ShownIsUntagged());
}

INSTANTIATE_TEST_SUITE_P(, ColourLeftAlone,
                         ::testing::Values(TSameCase{"SRGBProfile", ReadBytes(kIcc + "sRGB.icc"), {}},
                                           TSameCase{"DamagedProfile", std::vector<std::uint8_t>(900, 0x41), {}},
                                           TSameCase{"CmykProfileOnRgb", ReadBytes(kGhostscript + "ps_cmyk.icc"), {}},
                                           TSameCase{"ChunkMissing", ReadBytes(kIcc + "compatibleWithAdobeRGB1998.icc"), {1}},
                                           TSameCase{"ChunkTwice", ReadBytes(kIcc + "compatibleWithAdobeRGB1998.icc"), {1, 1, 2}}),
                         testing::TRowName());

// AsStored must skip the conversion even when the profile is one that would be applied.
TEST_F(ColourThroughTheLoader, AsStoredKeepsTheStoredPixels) {
  Load(EncodeJPEG(PhotoLike(20, 20, 1)), ReadBytes(kGhostscript + "rommrgb.icc"));
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) ASSERT_EQ(Stored.Pixel(x, y), Untagged.Pixel(x, y));
}

TEST_F(ColourThroughTheLoader, GreyGoesThroughAGreyProfile) {
  const auto icc = ReadBytes(kIcc + "Gray.icc");
  Load(EncodeJPEG(InLayout(PhotoLike(30, 20, 2), TJpegLayout::Grey), {.Layout = TJpegLayout::Grey}), icc);
  TReference ref(icc, TYPE_GRAY_DBL);
  for (int y = 0; y < Shown.Height(); ++y)
    for (int x = 0; x < Shown.Width(); ++x) ref.Expect({GreenOf(Stored.Pixel(x, y)) / 255.0}, Shown.Pixel(x, y), 1.0);
}

struct TInkCase {
  std::string Name;
  bool Adobe, Ycck;
};

class ColourInk : public ColourThroughTheLoader, public ::testing::WithParamInterface<TInkCase> {};

TEST_P(ColourInk, CmykGoesThroughThePressProfile) {
  const auto icc = ReadBytes(kGhostscript + "ps_cmyk.icc");
  const std::uint8_t inks[4][4] = {{0, 255, 255, 0}, {255, 255, 0, 128}, {40, 10, 90, 20}, {0, 0, 0, 0}};
  for (const auto& ink : inks) {
    // A solid 16 x 16 picture of four samples per pixel, so the centre pixel at (8, 8) is one ink
    // mix.
    TSamples s{16, 16, 4, {}};
    for (int p = 0; p < 256; ++p)
      for (int k = 0; k < 4; ++k) s.Data.push_back(GetParam().Adobe ? static_cast<std::uint8_t>(255 - ink[k]) : ink[k]);
    Load(EncodeJPEG(s, {.Layout = TJpegLayout::Cmyk, .Quality = 100, .AdobeMarker = GetParam().Adobe, .Ycck = GetParam().Ycck}), icc);
    TReference ref(icc, TYPE_CMYK_DBL);
    // LittleCMS takes CMYK in floating point as percentages of ink.
    ref.Expect({ink[0] / 2.55, ink[1] / 2.55, ink[2] / 2.55, ink[3] / 2.55}, Shown.Pixel(8, 8), 3.0);
  }
}

// Plain CMYK, inverted CMYK with the Adobe marker, and YCCK, which also carries the marker.
INSTANTIATE_TEST_SUITE_P(, ColourInk,
                         ::testing::Values(TInkCase{"PlainInk", false, false}, TInkCase{"AdobeInverted", true, false},
                                           TInkCase{"Ycck", true, true}),
                         testing::TRowName());

}  // namespace
}  // namespace mosaicer
