// Test metafiles written record by record: no tool on the platform writes WMF, so the tests
// make their own, with one record of each kind the decoder must draw (a filled rectangle, a
// line, text and a bitmap), at 96 dpi.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace mosaicer::testing {

// The scene, in pixels: a white picture kScene wide and high.
constexpr int kSceneWidth = 192, kSceneHeight = 144;
// A blue rectangle outlined in black, a red line across, black text and a 2 x 2 bitmap (red,
// green / blue, yellow) stretched over 32 x 32 pixels.
constexpr int kRectLeft = 10, kRectTop = 10, kRectRight = 90, kRectBottom = 60;
constexpr int kLineY = 100;
constexpr int kTextX = 110, kTextY = 10;
constexpr int kBitmapX = 120, kBitmapY = 80, kBitmapSide = 32;

class TRecordBytes {
public:
  std::vector<std::uint8_t> Bytes;
  void U8(std::uint32_t v) { Bytes.push_back(static_cast<std::uint8_t>(v)); }
  void U16(std::uint32_t v) { U8(v & 0xFF), U8(v >> 8 & 0xFF); }
  void U32(std::uint32_t v) { U16(v & 0xFFFF), U16(v >> 16); }
  void I16(int v) { U16(static_cast<std::uint32_t>(v) & 0xFFFF); }
  void I32(int v) { U32(static_cast<std::uint32_t>(v)); }
  void Put32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) Bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  // A 24-bit bottom-up DIB of 2 x 2 pixels: header and rows (each padded to 4 bytes).
  void Dib2x2() {
    U32(40), I32(2), I32(2), U16(1), U16(24), U32(0), U32(16), I32(3780), I32(3780), U32(0), U32(0);
    U8(255), U8(0), U8(0), U8(0), U8(255), U8(255), U16(0);  // bottom row: blue, yellow (B, G, R)
    U8(0), U8(0), U8(255), U8(0), U8(255), U8(0), U16(0);    // top row: red, green
  }
};

// A placeable WMF of the scene, kInch logical units an inch.
inline std::vector<std::uint8_t> SceneWmf(int inch = 96) {
  const int k = inch / 96;  // logical units a pixel
  TRecordBytes b;
  b.U32(0x9AC6CDD7), b.U16(0), b.I16(0), b.I16(0), b.I16(kSceneWidth * k), b.I16(kSceneHeight * k), b.U16(static_cast<std::uint32_t>(inch)),
      b.U32(0);
  std::uint16_t sum = 0;
  for (std::size_t i = 0; i < 20; i += 2) sum ^= static_cast<std::uint16_t>(b.Bytes[i] | b.Bytes[i + 1] << 8);
  b.U16(sum);
  const std::size_t header = b.Bytes.size();
  b.U16(1), b.U16(9), b.U16(0x0300), b.U32(0), b.U16(3), b.U32(0), b.U16(0);
  std::uint32_t maxRecord = 0;
  auto record = [&](std::uint16_t function, const std::vector<int>& words, const std::vector<std::uint8_t>& tail = {}) {
    const auto size = static_cast<std::uint32_t>(3 + words.size() + tail.size() / 2);
    maxRecord = std::max(maxRecord, size);
    b.U32(size), b.U16(function);
    for (int w : words) b.I16(w);
    b.Bytes.insert(b.Bytes.end(), tail.begin(), tail.end());
  };
  record(0x020B, {0, 0});                                     // SETWINDOWORG y, x
  record(0x020C, {kSceneHeight * k, kSceneWidth * k});        // SETWINDOWEXT y, x
  record(0x02FA, {0, k, 0, 0x0000, 0x0000});                  // CREATEPENINDIRECT solid, black
  record(0x012D, {0});                                        // SELECTOBJECT
  record(0x02FC, {0, 0x0000, 0x00FF, 0});                     // CREATEBRUSHINDIRECT solid, blue
  record(0x012D, {1});
  record(0x041B, {kRectBottom * k, kRectRight * k, kRectTop * k, kRectLeft * k});  // RECTANGLE
  record(0x02FA, {0, 3 * k, 0, 0x00FF, 0x0000});              // CREATEPENINDIRECT 3 wide, red
  record(0x01F0, {0});                                        // DELETEOBJECT the black pen
  record(0x012D, {0});
  record(0x0214, {kLineY * k, 10 * k});                       // MOVETO y, x
  record(0x0213, {kLineY * k, 100 * k});                      // LINETO y, x
  {
    std::vector<std::uint8_t> face(32, 0);
    const std::string name = "Liberation Sans";
    std::copy(name.begin(), name.end(), face.begin());
    std::vector<int> font = {-24 * k, 0, 0, 0, 700, 0, 0, 0, 0};  // height, width, escapement, orientation, weight, flags
    record(0x02FB, font, face);                               // CREATEFONTINDIRECT
  }
  record(0x012D, {2});
  record(0x0102, {1});                                        // SETBKMODE transparent
  record(0x0209, {0, 0});                                     // SETTEXTCOLOR black
  {
    const std::string text = "Hi";
    std::vector<std::uint8_t> tail(text.begin(), text.end());
    tail.resize((tail.size() + 1) / 2 * 2);
    b.U32(static_cast<std::uint32_t>(3 + 1 + tail.size() / 2 + 2)), b.U16(0x0521), b.U16(static_cast<std::uint32_t>(text.size()));
    b.Bytes.insert(b.Bytes.end(), tail.begin(), tail.end());
    b.I16(kTextY * k), b.I16(kTextX * k);
  }
  {
    const std::size_t at = b.Bytes.size();
    b.U32(0), b.U16(0x0F43), b.U32(0x00CC0020), b.U16(0);  // STRETCHDIB, SRCCOPY, RGB colours
    b.I16(2), b.I16(2), b.I16(0), b.I16(0);                // source height, width, y, x
    b.I16(kBitmapSide * k), b.I16(kBitmapSide * k), b.I16(kBitmapY * k), b.I16(kBitmapX * k);
    b.Dib2x2();
    const auto words = static_cast<std::uint32_t>((b.Bytes.size() - at) / 2);
    b.Put32(at, words);
    maxRecord = std::max(maxRecord, words);
  }
  record(0x0000, {});  // EOF
  b.Put32(header + 6, static_cast<std::uint32_t>((b.Bytes.size() - header) / 2));
  b.Put32(header + 12, maxRecord);
  return b.Bytes;
}

}  // namespace mosaicer::testing
