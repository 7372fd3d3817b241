#include "jpeg/PngDecoder.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <csetjmp>
#include <string>

#include <png.h>

#include "jpeg/PictureInput.h"
#include "runtime/Exceptions.h"
#include "runtime/Files.h"

namespace mosaicer {

namespace {

// As for JPEG: what a file may hold beyond its picture's worst-case data (ancillary chunks),
// and that worst case per pixel; past it the file is taken as damaged rather than read on.
constexpr std::uint64_t kMaxInputBase = std::uint64_t{64} << 20;
constexpr std::uint64_t kMaxInputPerPixel = 16;
// Text and profile chunks are decompressed into memory; a small file must not unpack to
// gigabytes.
constexpr png_alloc_size_t kMaxChunkBytes = 16u << 20;

struct TPngSource {
  int Fd = -1;
  const std::uint8_t* Data = nullptr;
  std::size_t Size = 0;
  std::uint64_t Read = 0;
  std::uint64_t MaxRead = kMaxInputBase;
  std::string Error;
};

void ReadData(png_structp png, png_bytep out, png_size_t length) {
  auto* src = static_cast<TPngSource*>(png_get_io_ptr(png));
  if (src->Read + length > src->MaxRead) png_error(png, "it holds far more data than its picture needs");
  if (src->Data) {
    if (length > src->Size - src->Read) png_error(png, "it is cut short");
    std::memcpy(out, src->Data + src->Read, length);
  } else {
    std::size_t done = 0;
    while (done < length) {
      const ssize_t got = ReadRetrying(src->Fd, out + done, length - done);
      if (got < 0) png_error(png, std::strerror(errno));
      if (got == 0) png_error(png, "it is cut short");
      done += static_cast<std::size_t>(got);
    }
  }
  src->Read += length;
}

void OnError(png_structp png, png_const_charp message) {
  auto* src = static_cast<TPngSource*>(png_get_error_ptr(png));
  src->Error = message;
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

struct TPngContext {
  png_structp Png = nullptr;
  png_infop Info = nullptr;
  TPngSource Source;
  ~TPngContext() { png_destroy_read_struct(&Png, Info ? &Info : nullptr, nullptr); }
};

// The header alone, so that the size is weighed before libpng allocates its rows. Returns false
// after a library error.
bool ReadHeaderStep(TPngContext* ctx, png_uint_32* width, png_uint_32* height) {
  if (setjmp(png_jmpbuf(ctx->Png))) return false;
  png_set_read_fn(ctx->Png, &ctx->Source, ReadData);
  png_set_chunk_malloc_max(ctx->Png, kMaxChunkBytes);
  // The size is weighed by SizeBitmapFor, with the bitmap's own limit and the memory left.
  png_set_user_limits(ctx->Png, 0x7fffffff, 0x7fffffff);
  png_read_info(ctx->Png, ctx->Info);
  *width = png_get_image_width(ctx->Png, ctx->Info);
  *height = png_get_image_height(ctx->Png, ctx->Info);
  return true;
}

// Everything to 8-bit B, G, R, A. Returns false after a library error.
bool TransformStep(TPngContext* ctx, bool* interlaced) {
  if (setjmp(png_jmpbuf(ctx->Png))) return false;
  png_structp png = ctx->Png;
  png_infop info = ctx->Info;
  const int colourType = png_get_color_type(png, info);
  png_set_expand(png);  // palettes, grey below 8 bits and tRNS become full samples
  png_set_scale_16(png);  // rounds, where strip_16 would cut
  if (!(colourType & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(png);
  png_set_bgr(png);
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);  // no-op for pictures that have alpha
  *interlaced = png_set_interlace_handling(png) > 1;
  png_read_update_info(png, info);
  return true;
}

// Rows straight into the bitmap: B, G, R, A in memory is TColor32.
bool DecodePixelsStep(TPngContext* ctx, TBitmap32* bitmap, int passes) {
  if (setjmp(png_jmpbuf(ctx->Png))) return false;
  for (int pass = 0; pass < passes; ++pass)
    for (std::int32_t y = 0; y < bitmap->Height(); ++y)
      png_read_row(ctx->Png, reinterpret_cast<png_bytep>(bitmap->ScanLine(y)), nullptr);
  return true;
}

void Decode(TPngContext& ctx, TBitmap32& bitmap) {
  ctx.Png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &ctx.Source, OnError, OnWarning);
  if (ctx.Png) ctx.Info = png_create_info_struct(ctx.Png);
  if (!ctx.Png || !ctx.Info) throw EOutOfMemory("Not enough memory to read the PNG file");
  png_uint_32 width = 0, height = 0;
  bool interlaced = false;
  if (!ReadHeaderStep(&ctx, &width, &height)) FailPicture("PNG", ctx.Source.Error);
  // libpng's row buffers are weighed with the bitmap: a few rows of at most 8 bytes a pixel.
  SizeBitmapFor(bitmap, width, height, std::uint64_t{width} * 32);
  ctx.Source.MaxRead = kMaxInputBase + std::uint64_t{width} * height * kMaxInputPerPixel;
  if (!TransformStep(&ctx, &interlaced) || !DecodePixelsStep(&ctx, &bitmap, interlaced ? 7 : 1)) {
    bitmap.SetSize(0, 0);  // no half-decoded picture stays behind
    FailPicture("PNG", ctx.Source.Error);
  }
  PutOverWhite(bitmap);
}

}  // namespace

bool IsPNGSignature(const std::uint8_t* data, std::size_t size) {
  return size >= 8 && png_sig_cmp(data, 0, 8) == 0;
}

void DecodePNG(int fd, TBitmap32& bitmap) {
  TPngContext ctx;
  ctx.Source.Fd = fd;
  Decode(ctx, bitmap);
}

void DecodePNGBytes(const std::uint8_t* data, std::size_t size, TBitmap32& bitmap) {
  TPngContext ctx;
  ctx.Source.Data = data;
  ctx.Source.Size = size;
  Decode(ctx, bitmap);
}

}  // namespace mosaicer
