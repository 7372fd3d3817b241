#include "jpeg/WebpEncoder.h"

#include <string>

#include <webp/encode.h>

#include "runtime/Exceptions.h"
#include "runtime/ScopeExit.h"

namespace mosaicer {

namespace {

int WriteToStream(const std::uint8_t* data, std::size_t size, const WebPPicture* picture) {
  return static_cast<TStream*>(picture->custom_ptr)->Write(data, size) == size;
}

}  // namespace

void EncodeWebPFragment(const TBitmap32& picture, const TRect& area, std::uint8_t quality, TStream* stream) {
  WebPConfig config;
  if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, static_cast<float>(quality)))
    throw Exception("The WebP encoder does not match its library's version");
  // Method 2 of 0 to 6 (cwebp's -m 2): with 1024 fragments, the default 4 made a save 2.3 to 2.7
  // times as costly as JPEG's for 3 % fewer bytes.
  config.method = 2;
  WebPPicture pic;
  if (!WebPPictureInit(&pic)) throw Exception("The WebP encoder does not match its library's version");
  const TScopeExit release([&] { WebPPictureFree(&pic); });
  pic.use_argb = 0;  // lossy: straight to YUV
  pic.width = area.Width();
  pic.height = area.Height();
  const std::uint8_t* first = reinterpret_cast<const std::uint8_t*>(picture.ScanLine(area.Top) + area.Left);
  const int stride = picture.Width() * static_cast<int>(sizeof(TColor32));
  if (!WebPPictureImportBGRX(&pic, first, stride)) throw EOutOfMemory("Not enough memory to encode a WebP fragment");
  pic.writer = WriteToStream;
  pic.custom_ptr = stream;
  if (!WebPEncode(&config, &pic)) {
    if (pic.error_code == VP8_ENC_ERROR_OUT_OF_MEMORY || pic.error_code == VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY ||
        pic.error_code == VP8_ENC_ERROR_BAD_WRITE)  // only a memory stream that cannot grow
      throw EOutOfMemory("Not enough memory to encode a WebP fragment");
    throw Exception("WebP encoding error #" + std::to_string(static_cast<int>(pic.error_code)));
  }
}

}  // namespace mosaicer
