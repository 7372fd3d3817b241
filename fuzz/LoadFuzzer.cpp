// Feeds whole files to the picture loader's JPEG path.
#include "fuzz/DecoderHarness.h"
#include "jpeg/JpegDecoder.h"

using namespace mosaicer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;  // the loader never hands an empty file to the decoder
  // Every pixel of a decoded picture is opaque.
  return fuzz::WithInputFile(data, size, "picture.jpg", [](int fd) {
    fuzz::DecodeFrom(fd, [](int in, TBitmap32& bitmap) { DecodeJPEG(in, bitmap); }, true);
  });
}
