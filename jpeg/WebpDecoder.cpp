#include "jpeg/WebpDecoder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include <webp/decode.h>

#include "jpeg/PictureInput.h"

namespace mosaicer {

namespace {

// Enough for the RIFF header and the chunks that tell the picture's size.
constexpr std::uint64_t kHeaderBytes = 64 * 1024;

}  // namespace

void ReadWebPSize(int fd, std::int32_t& width, std::int32_t& height) {
  const std::vector<std::uint8_t> data = ReadAtMost(fd, kHeaderBytes);
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(data.data(), data.size(), &features);
  if (status == VP8_STATUS_NOT_ENOUGH_DATA) FailPicture("WebP", "it is cut short");
  if (status != VP8_STATUS_OK) FailPicture("WebP", "it is damaged or not a WebP file");
  width = features.width;
  height = features.height;
}

void DecodeWebP(int fd, TBitmap32& bitmap) {
  std::vector<std::uint8_t> data = ReadAtMost(fd, kHeaderBytes);
  WebPBitstreamFeatures features;
  const VP8StatusCode status = WebPGetFeatures(data.data(), data.size(), &features);
  if (status == VP8_STATUS_NOT_ENOUGH_DATA) FailPicture("WebP", "it is cut short");
  if (status != VP8_STATUS_OK) FailPicture("WebP", "it is damaged or not a WebP file");
  if (features.has_animation) FailPicture("WebP", "it is an animation");
  // The RIFF header gives the file's length: nothing after it is read, so the bytes held are
  // bounded by what the file claims, and weighed with the pixels before either is allocated.
  // A bare VP8 or VP8L stream, without the RIFF header, is read to the end of the file, within
  // the same bound as a JPEG file's data.
  const auto width = static_cast<std::uint64_t>(features.width);
  const auto height = static_cast<std::uint64_t>(features.height);
  const bool isRiff = data.size() >= 12 && std::memcmp(data.data(), "RIFF", 4) == 0;
  const std::uint64_t riff = isRiff ? std::uint64_t{Le32(data.data() + 4)} + 8
                                    : std::min(data.size() + BytesLeftIn(fd), (std::uint64_t{64} << 20) + 16 * width * height);
  SizeBitmapFor(bitmap, width, height, riff);
  if (riff > data.size()) {
    const std::vector<std::uint8_t> rest = ReadAtMost(fd, riff - data.size());
    data.insert(data.end(), rest.begin(), rest.end());
  }
  if (data.size() > riff) data.resize(static_cast<std::size_t>(riff));
  const bool cutShort = data.size() < riff;
  const std::size_t stride = static_cast<std::size_t>(width) * sizeof(TColor32);
  // B, G, R, A in memory is TColor32.
  if (!WebPDecodeBGRAInto(data.data(), data.size(), reinterpret_cast<std::uint8_t*>(bitmap.Bits()),
                          stride * static_cast<std::size_t>(height), static_cast<int>(stride))) {
    bitmap.SetSize(0, 0);  // no half-decoded picture stays behind
    FailPicture("WebP", cutShort ? "it is cut short" : "it is damaged");
  }
  if (features.has_alpha) PutOverWhite(bitmap);
}

}  // namespace mosaicer
