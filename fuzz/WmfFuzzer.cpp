// Feeds whole files to the metafile decoder, so that libwmf meets hostile records behind our
// bounds (file size, memory budget, record count).
#include "fuzz/DecoderHarness.h"
#include "jpeg/MetafileDecoder.h"

using namespace mosaicer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Drawn on white: every pixel is opaque.
  return fuzz::WithInputFile(data, size, "picture.wmf", [](int fd) { fuzz::DecodeFrom(fd, DecodeMetafile, true); });
}
