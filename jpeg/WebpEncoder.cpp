#include "jpeg/WebpEncoder.h"

#include <algorithm>
#include <future>
#include <string>
#include <system_error>
#include <vector>

#include <jpeglib.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include "jpeg/JpegError.h"
#include "jpeg/JpgImg.h"
#include "runtime/Exceptions.h"
#include "runtime/ScopeExit.h"

namespace mosaicer {

namespace {

int WriteToStream(const std::uint8_t* data, std::size_t size, const WebPPicture* picture) {
  return static_cast<TStream*>(picture->custom_ptr)->Write(data, size) == size;
}

// Below this mean squared error a channel (51 dB) nobody sees a difference, so a WebP quality
// that reaches it is enough even where JPEG comes closer still.
constexpr double kInvisibleError = 0.5;
// WebP may lose 0.1 dB of PSNR to JPEG on the samples, 10^(0.1 / 10): a whole page then came
// within 0.25 dB of JPEG's on five pictures at three qualities, where 0.2 dB let one lose 0.67.
constexpr double kAllowedErrorRatio = 1.0232929922807541;

// The samples are decoded here from memory: the loader's decoders read files, and set up for
// whole pictures (memory checks, helper threads), which made a save 7 % slower.
bool DecodeJpegStep(jpeg_decompress_struct* info, TJpegErrorManager* error, const std::vector<std::uint8_t>* file,
                    TBitmap32* decoded) {
  if (setjmp(error->Jump)) return false;
  jpeg_mem_src(info, file->data(), static_cast<unsigned long>(file->size()));
  jpeg_read_header(info, TRUE);
  info->out_color_space = JCS_EXT_BGRX;
  jpeg_start_decompress(info);
  while (info->output_scanline < info->output_height) {
    auto* row = reinterpret_cast<JSAMPROW>(decoded->ScanLine(static_cast<std::int32_t>(info->output_scanline)));
    jpeg_read_scanlines(info, &row, 1);
  }
  jpeg_finish_decompress(info);
  return true;
}

// How far an area of picture comes back from a JPEG fragment at quality.
double JpegError(const TBitmap32& picture, const TRect& area, std::uint8_t quality) {
  TMemoryStream file;
  TJPEGImage jpeg;
  jpeg.Quality = quality;
  jpeg.SaveRectToStream(picture, area, &file);
  TBitmap32 decoded;
  decoded.SetSize(area.Width(), area.Height());
  TJpegErrorManager error;
  jpeg_decompress_struct info{};
  info.err = SetUpErrorManager(error, TJpegWarnings::Ignore);
  jpeg_create_decompress(&info);
  const TScopeExit destroy([&] { jpeg_destroy_decompress(&info); });
  if (!DecodeJpegStep(&info, &error, &file.Bytes(), &decoded)) throw EJPEGException(error.Message);
  return SquaredDifference(picture, area, decoded);
}

// How far an area of picture comes back from a WebP fragment at quality.
double WebpError(const TBitmap32& picture, const TRect& area, std::uint8_t quality) {
  TMemoryStream file;
  EncodeWebPFragment(picture, area, quality, &file);
  TBitmap32 decoded;
  decoded.SetSize(area.Width(), area.Height());
  if (!WebPDecodeBGRAInto(file.Bytes().data(), file.Bytes().size(), reinterpret_cast<std::uint8_t*>(decoded.Bits()),
                          static_cast<std::size_t>(area.Width()) * static_cast<std::size_t>(area.Height()) * 4, area.Width() * 4))
    throw Exception("The WebP decoder cannot read a fragment its encoder wrote");
  return SquaredDifference(picture, area, decoded);
}

}  // namespace

std::uint8_t WebPQualityLikeJPEG(const TBitmap32& picture, const std::vector<TRect>& areas, std::uint8_t jpegQuality,
                                 std::int32_t threads) {
  // The areas' squared errors at a quality, every step-th area on each thread.
  const auto step = static_cast<std::size_t>(std::max(threads, 1));
  const auto total = [&](auto error, std::uint8_t quality) {
    const auto part = [&](std::size_t first) {
      double sum = 0;
      for (std::size_t i = first; i < areas.size(); i += step) sum += error(picture, areas[i], quality);
      return sum;
    };
    std::vector<std::future<double>> others;
    double sum = 0;
    for (std::size_t first = 1; first < step; ++first) {
      try {
        others.push_back(std::async(std::launch::async, part, first));
      } catch (const std::system_error&) {
        sum += part(first);  // without a thread, only slower
      }
    }
    sum += part(0);
    for (auto& other : others) sum += other.get();
    return sum;
  };
  double samples = 0;
  for (const TRect& area : areas) samples += 3.0 * area.Width() * area.Height();
  const double allowed = std::max(total(JpegError, jpegQuality) * kAllowedErrorRatio, kInvisibleError * samples);
  // The lowest quality within the allowance, searched for from 16 below to 15 above JPEG's (the
  // match lay 8 below to 5 above on photos); WebP's error falls as its quality rises.
  auto low = static_cast<std::uint8_t>(std::max(1, jpegQuality - 16)), high = static_cast<std::uint8_t>(std::min(100, jpegQuality + 15));
  while (low < high) {
    const auto middle = static_cast<std::uint8_t>((low + high) / 2);
    if (total(WebpError, middle) <= allowed) high = middle;
    else low = static_cast<std::uint8_t>(middle + 1);
  }
  return high;
}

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
