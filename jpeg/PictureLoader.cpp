/*
 * Chooses a decoder from the file name's extension and runs it on the opened file, or reads only a
 * picture's size. An unknown extension fails before any file is opened. For every format but JPEG
 * the facts are reset here; for JPEG they are handed to its decoder.
 */
#include "jpeg/PictureLoader.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "jpeg/BmpDecoder.h"
#include "jpeg/IcoDecoder.h"
#include "jpeg/JpegDecoder.h"
#include "jpeg/MetafileDecoder.h"
#include "jpeg/PictureErrors.h"
#include "jpeg/PngDecoder.h"
#include "jpeg/WebpDecoder.h"
#include "runtime/Files.h"

namespace mosaicer {

namespace {

enum class TFormat { Unknown, Jpeg, Bmp, Ico, Metafile, Png, Webp };

// Lowercases its own copy, so "JPG" and "Jpg" match "jpg". Matching is exact, and an empty
// extension matches no row.
TFormat FormatOf(std::string extension) {
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  struct TRow {
    std::string_view Extension;
    TFormat Format;
  };
  constexpr std::array<TRow, 9> table = {{{"jpg", TFormat::Jpeg},
                                          {"jpeg", TFormat::Jpeg},
                                          {"jpe", TFormat::Jpeg},
                                          {"bmp", TFormat::Bmp},
                                          {"ico", TFormat::Ico},
                                          {"wmf", TFormat::Metafile},
                                          {"emf", TFormat::Metafile},
                                          {"png", TFormat::Png},
                                          {"webp", TFormat::Webp}}};
  for (const TRow& row : table)
    if (row.Extension == extension) return row.Format;
  return TFormat::Unknown;
}

}  // namespace

// Only the name part is searched, so a dot in a directory does not count. "/a.b/photo.JPG" gives
// "JPG", "/a.b/README" gives "", and "name." gives "".
std::string PictureExtension(const std::string& path) {
  const std::string name = FileNameOf(path);
  const std::size_t dot = name.find_last_of('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

std::int64_t LoadPictureFromFile(TBitmap32& bitmap, const std::string& path, TLoadMode mode, TPictureFacts* facts) {
  const std::string extension = PictureExtension(path);
  const TFormat format = FormatOf(extension);
  // Checked before opening, so a missing file with an unknown extension raises EInvalidGraphic,
  // not EFOpenError.
  if (format == TFormat::Unknown) throw EInvalidGraphic::UnknownExtension(extension);
  std::int64_t size = 0;
  TFileHandle file = OpenFileForReading(path, &size);
  // Those decoders take no facts, so the caller would otherwise keep stale ones.
  if (facts && format != TFormat::Jpeg) *facts = {};
  switch (format) {
    case TFormat::Jpeg:
      // A zero-byte JPEG never reaches the decoder: the bitmap is emptied and 0 returned.
      if (size == 0) {
        bitmap.SetSize(0, 0);
        if (facts) *facts = {};
        return 0;
      }
      DecodeJPEG(file.Fd(), bitmap, mode, facts);
      break;
    case TFormat::Bmp: DecodeBMP(file.Fd(), bitmap); break;
    case TFormat::Ico: DecodeICO(file.Fd(), bitmap); break;
    case TFormat::Metafile: DecodeMetafile(file.Fd(), bitmap); break;
    case TFormat::Png: DecodePNG(file.Fd(), bitmap); break;
    case TFormat::Webp: DecodeWebP(file.Fd(), bitmap); break;
    // Unreachable, since Unknown has already thrown; it only completes the switch.
    case TFormat::Unknown: break;
  }
  // The file's size as opened, not the number of bytes the decoder consumed.
  return size;
}

void ReadPictureSize(const std::string& path, std::int32_t& width, std::int32_t& height) {
  const std::string extension = PictureExtension(path);
  const TFormat format = FormatOf(extension);
  if (format == TFormat::Unknown) throw EInvalidGraphic::UnknownExtension(extension);
  // Zeroed first, so a zero-byte JPEG, which skips ReadJPEGSize, reports 0 by 0.
  width = height = 0;
  // Fragments are JPEG or WebP files, whose headers alone give the size; any other picture is
  // decoded for it.
  if (format != TFormat::Jpeg && format != TFormat::Webp) {
    // Decoded AsStored, so no EXIF turn is applied and the size is the stored one, as the header
    // readers give.
    TBitmap32 bitmap;
    LoadPictureFromFile(bitmap, path, TLoadMode::AsStored);
    width = bitmap.Width();
    height = bitmap.Height();
    return;
  }
  std::int64_t size = 0;
  TFileHandle file = OpenFileForReading(path, &size);
  // Only JPEG is spared for an empty file; an empty WebP goes to ReadWebPSize and fails there as
  // its header does.
  if (format == TFormat::Webp) ReadWebPSize(file.Fd(), width, height);
  else if (size > 0) ReadJPEGSize(file.Fd(), width, height);
}

}  // namespace mosaicer
