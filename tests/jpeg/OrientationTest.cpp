// EXIF orientation through the loader: all eight turns against a plain per-pixel reference, both
// byte orders and every decoder path, and hostile EXIF blocks that must leave the picture as stored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jpeg/Orientation.h"
#include "jpeg/PictureLoader.h"
#include "tests/support/NamedRows.h"
#include "tests/support/TestPictures.h"

namespace mosaicer {
namespace {

using namespace mosaicer::testing;

// The stored pixel that orientation shows at displayed (dx, dy), read off the EXIF table.
TColor32 StoredAt(const TBitmap32& stored, int orientation, int dx, int dy) {
  const int w = stored.Width(), h = stored.Height();
  switch (orientation) {
    case 2: return stored.Pixel(w - 1 - dx, dy);
    case 3: return stored.Pixel(w - 1 - dx, h - 1 - dy);
    case 4: return stored.Pixel(dx, h - 1 - dy);
    case 5: return stored.Pixel(dy, dx);
    case 6: return stored.Pixel(dy, h - 1 - dx);
    case 7: return stored.Pixel(w - 1 - dy, h - 1 - dx);
    case 8: return stored.Pixel(w - 1 - dy, dx);
    default: return stored.Pixel(dx, dy);
  }
}

void ExpectTurned(const TBitmap32& shown, const TBitmap32& stored, int orientation) {
  const bool swap = orientation >= 5;
  ASSERT_EQ(shown.Width(), swap ? stored.Height() : stored.Width());
  ASSERT_EQ(shown.Height(), swap ? stored.Width() : stored.Height());
  for (int y = 0; y < shown.Height(); ++y)
    for (int x = 0; x < shown.Width(); ++x)
      ASSERT_EQ(shown.Pixel(x, y), StoredAt(stored, orientation, x, y)) << "at " << x << "," << y;
}

struct TTurnCase {
  std::string Name;
  int Orientation;
  bool BigEndian = false;
  TJpegOptions Options = {};
  int Width = 37, Height = 71;
};

class OrientationTurn : public ::testing::TestWithParam<TTurnCase> {};

TEST_P(OrientationTurn, ShowsTheStoredPixelsTurned) {
  const TTurnCase& c = GetParam();
  TTempDir dir;
  const auto jpeg = EncodeJPEG(InLayout(PhotoLike(c.Width, c.Height, 5), c.Options.Layout), c.Options);
  // Rows come in bands of 16 and tiles of 16 columns by 4 rows: 37 x 71 ends all of them part way.
  // From 2^18 pixels on, a helper thread places the bands while the decoder goes on.
  WriteBytes(dir.File("o.jpg"), WithSegment(jpeg, 1, ExifPayload(c.Orientation, c.BigEndian)));
  TBitmap32 stored, shown;
  TPictureFacts facts;
  LoadPictureFromFile(stored, dir.File("o.jpg"), TLoadMode::AsStored);
  LoadPictureFromFile(shown, dir.File("o.jpg"), TLoadMode::Displayed, &facts);
  EXPECT_EQ(facts.Orientation, c.Orientation);
  ExpectTurned(shown, stored, c.Orientation);
}

std::vector<TTurnCase> TurnCases() {
  std::vector<TTurnCase> rows;
  for (int o = 1; o <= 8; ++o) rows.push_back({"Orientation" + std::to_string(o), o});
  rows.push_back({"BigEndian6", 6, true});
  rows.push_back({"BigEndian3", 3, true});
  rows.push_back({"Progressive7", 7, false, {.Progressive = true}});
  rows.push_back({"Grey6", 6, false, {.Layout = TJpegLayout::Grey}});
  rows.push_back({"Cmyk8", 8, false, {.Layout = TJpegLayout::Cmyk}});
  rows.push_back({"OnAHelperThread6", 6, false, {}, 613, 457});
  rows.push_back({"OnAHelperThread3", 3, false, {}, 613, 457});
  rows.push_back({"OnAHelperThreadGrey5", 5, false, {.Layout = TJpegLayout::Grey}, 457, 613});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(, OrientationTurn, ::testing::ValuesIn(TurnCases()), testing::TRowName());

// An EXIF block in little-endian order with an IFD0 of the given entries at ifd; each entry is
// tag, type, count, value (value in the first two bytes of its field).
struct TEntry {
  std::uint16_t Tag, Type;
  std::uint32_t Count;
  std::uint16_t Value;
};
std::vector<std::uint8_t> Exif(const std::vector<TEntry>& entries, std::uint32_t ifd = 8, std::uint32_t declared = 0,
                               std::uint32_t next = 0) {
  std::vector<std::uint8_t> p = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0};
  auto u16 = [&](std::uint32_t v) { p.insert(p.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}); };
  auto u32 = [&](std::uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); };
  u32(ifd);
  u16(declared ? declared : static_cast<std::uint32_t>(entries.size()));
  for (const TEntry& e : entries) {
    u16(e.Tag);
    u16(e.Type);
    u32(e.Count);
    u16(e.Value);
    u16(0);
  }
  u32(next);
  return p;
}

struct THostileCase {
  std::string Name;
  std::vector<std::uint8_t> Payload;
};

class OrientationHostile : public ::testing::TestWithParam<THostileCase> {};

TEST_P(OrientationHostile, LeavesThePictureAsStored) {
  TTempDir dir;
  const auto jpeg = EncodeJPEG(PhotoLike(9, 5, 2));
  WriteBytes(dir.File("plain.jpg"), jpeg);
  WriteBytes(dir.File("h.jpg"), WithSegment(jpeg, 1, GetParam().Payload));
  TBitmap32 plain, hostile;
  TPictureFacts facts;
  LoadPictureFromFile(plain, dir.File("plain.jpg"));
  LoadPictureFromFile(hostile, dir.File("h.jpg"), TLoadMode::Displayed, &facts);
  EXPECT_EQ(facts.Orientation, 0);
  ExpectTurned(hostile, plain, 1);
}

std::vector<THostileCase> HostileCases() {
  const TEntry six{0x0112, 3, 1, 6};
  auto cut = [](std::vector<std::uint8_t> p, std::size_t size) { p.resize(size); return p; };
  auto at = [](std::vector<std::uint8_t> p, std::size_t i, std::uint8_t v) { p[i] = v; return p; };
  return {
      {"NotExif", at(Exif({six}), 0, 'X')},
      {"HeaderCutShort", cut(Exif({six}), 12)},
      {"UnknownByteOrder", at(at(Exif({six}), 6, 'X'), 7, 'X')},
      {"WrongMagic", at(Exif({six}), 8, 43)},
      {"IfdOutsideTheSegment", Exif({six}, 0xFFFFFFF0u)},
      {"EntryCutShort", cut(Exif({six}), 6 + 8 + 2 + 9)},
      {"CountOfEntriesPastTheEnd", Exif({{0x0100, 3, 1, 9}}, 8, 65535)},
      {"ValueZero", Exif({{0x0112, 3, 1, 0}})},
      {"ValueNine", Exif({{0x0112, 3, 1, 9}})},
      {"ValueHuge", Exif({{0x0112, 3, 1, 65535}})},
      {"TypeLong", Exif({{0x0112, 4, 1, 6}})},
      {"CountInTheBillions", Exif({{0x0112, 3, 4000000000u, 6}})},
      // The tag only in a next IFD that links back to IFD0: only IFD0 counts, so no walk at all.
      {"LoopingIfds", Exif({{0x0100, 3, 1, 9}}, 8, 0, 8)},
      {"EmptyPayload", {}},
  };
}

INSTANTIATE_TEST_SUITE_P(, OrientationHostile, ::testing::ValuesIn(HostileCases()), testing::TRowName());

TEST(Orientation, TheFirstExifBlockCountsAndOtherApp1BlocksArePassedOver) {
  TTempDir dir;
  const auto jpeg = EncodeJPEG(PhotoLike(9, 5, 2));
  const std::vector<std::uint8_t> xmp = {'h', 't', 't', 'p', ':', '/', '/', 'n', 's', 0};
  // Segments go in front, so the XMP block ends up first and the EXIF with 1 before the one with 6.
  WriteBytes(dir.File("o.jpg"), WithSegment(WithSegment(WithSegment(jpeg, 1, ExifPayload(6)), 1, ExifPayload(1)), 1, xmp));
  TBitmap32 shown;
  TPictureFacts facts;
  LoadPictureFromFile(shown, dir.File("o.jpg"), TLoadMode::Displayed, &facts);
  EXPECT_EQ(facts.Orientation, 1);
  EXPECT_EQ(shown.Width(), 9);
}

}  // namespace
}  // namespace mosaicer
