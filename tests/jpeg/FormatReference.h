// Independent decodes for the format tests: ImageMagick's convert reads (and writes) the same
// files, so a decoder is checked against another implementation, not against itself.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/Bitmap32.h"
#include "tests/support/TestPictures.h"

namespace mosaicer::testing {

inline void Convert(const std::string& arguments) {
  ASSERT_EQ(std::system(("convert " + arguments + " 2>/dev/null").c_str()), 0) << "convert " << arguments;
}

// convert's RGBA of file, 8 bits a sample; with overWhite, transparent parts over white.
inline std::vector<std::uint8_t> ReferenceRGBA(const std::string& file, bool overWhite) {
  const std::string command = "convert '" + file + "'" + (overWhite ? " -background white -alpha remove" : "") +
                              " -depth 8 rgba:- 2>/dev/null";
  std::vector<std::uint8_t> bytes;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char block[65536];
    std::size_t got;
    while ((got = fread(block, 1, sizeof block, pipe)) > 0) bytes.insert(bytes.end(), block, block + got);
    pclose(pipe);
  }
  return bytes;
}

// Every pixel of bitmap within tolerance of the reference, channel by channel, alpha included.
inline void ExpectNear(const TBitmap32& bitmap, const std::vector<std::uint8_t>& rgba, int tolerance = 0) {
  ASSERT_EQ(rgba.size(), static_cast<std::size_t>(bitmap.Width()) * static_cast<std::size_t>(bitmap.Height()) * 4);
  std::size_t i = 0;
  for (int y = 0; y < bitmap.Height(); ++y)
    for (int x = 0; x < bitmap.Width(); ++x, i += 4) {
      const TColor32 c = bitmap.Pixel(x, y);
      const int got[4] = {RedOf(c), GreenOf(c), BlueOf(c), AlphaOf(c)};
      for (int k = 0; k < 4; ++k)
        ASSERT_LE(std::abs(got[k] - rgba[i + static_cast<std::size_t>(k)]), tolerance)
            << "channel " << k << " at " << x << "," << y;
    }
}

// A photo-like PNG with a varied alpha channel, the source of the other formats' test files.
inline void MakeSourcePicture(const TTempDir& dir, const std::string& name, int w, int h) {
  WriteJPEG(dir.File("src.jpg"), PhotoLike(w, h, 7));
  Convert("'" + dir.File("src.jpg") + "' '" + dir.File(name) + "'");
}

inline void PutLe32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace mosaicer::testing
