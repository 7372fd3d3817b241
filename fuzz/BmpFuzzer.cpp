// Feeds whole files to our own parsers: the BMP decoder and the icon decoder (whose bitmaps it
// shares), each input to both.
#include "fuzz/DecoderHarness.h"
#include "jpeg/BmpDecoder.h"
#include "jpeg/IcoDecoder.h"

using namespace mosaicer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::WithInputFile(data, size, "picture.bmp", [](int fd) {
    // A bitmap keeps its own fourth byte; an icon is put over white, so it is opaque.
    fuzz::DecodeFrom(fd, DecodeBMP, false);
    fuzz::DecodeFrom(fd, DecodeICO, true);
  });
}
