// Loads a picture file into a bitmap, choosing the decoder by the file's extension.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/Bitmap32.h"

namespace mosaicer {

// The text after the last "." of the file-name part of path, without the dot; empty if none.
std::string PictureExtension(const std::string& path);

// Loads path into bitmap and returns the size in bytes of the file it read. The extension, in
// any letter case, chooses the decoder: "jpg", "jpeg", "jpe" (JPEG), "bmp", "ico", "wmf" and
// "emf" (metafiles), "png" and "webp"; any other fails with EInvalidGraphic. A file that cannot
// be opened, or is not a regular file, fails with EFOpenError. A zero-byte JPEG file gives an
// empty picture without error.
std::int64_t LoadPictureFromFile(TBitmap32& bitmap, const std::string& path);

}  // namespace mosaicer
