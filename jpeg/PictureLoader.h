// Loads a picture file into a bitmap, choosing the decoder by the file's extension.
#pragma once

#include <cstdint>
#include <string>

#include "jpeg/PictureErrors.h"
#include "jpeg/PictureFacts.h"
#include "runtime/Bitmap32.h"

namespace mosaicer {

// The text after the last "." of the file-name part of path, without the dot; empty if none.
std::string PictureExtension(const std::string& path);

// Loads path into bitmap and returns the size in bytes of the file it read. The extension, in
// any letter case, chooses the decoder: "jpg", "jpeg", "jpe" (JPEG), "bmp", "ico", "wmf" and
// "emf" (metafiles), "png" and "webp"; any other fails with EInvalidGraphic. A file that cannot
// be opened, or is not a regular file, fails with EFOpenError. A zero-byte JPEG file gives an
// empty picture without error. Displayed, a JPEG picture is turned upright and in sRGB as
// viewers show it; facts, when given, gets what the file says about that and the decoder's
// warning for a picture it decoded only in part (see DecodeJPEG).
std::int64_t LoadPictureFromFile(TBitmap32& bitmap, const std::string& path, TLoadMode mode = TLoadMode::Displayed,
                                 TPictureFacts* facts = nullptr);

// The picture's size as its header gives it, without decoding any pixels; fails as
// LoadPictureFromFile does. A zero-byte file is 0 by 0.
void ReadPictureSize(const std::string& path, std::int32_t& width, std::int32_t& height);

}  // namespace mosaicer
