// Decodes a JPEG stream into a 32-bit bitmap through libjpeg.
#pragma once

#include <cstdint>

#include "jpeg/PictureFacts.h"
#include "runtime/Bitmap32.h"

namespace mosaicer {

// Reads the JPEG data of the open file fd from its current position into bitmap, full size,
// alpha 255. Colour pictures come out as they are; grey-scale ones are reduced to 236 grey
// levels with Floyd-Steinberg dithering; four-component (CMYK, YCCK, Adobe's inverted CMYK)
// ones are converted to RGB. Warnings are ignored and data that ends early is decoded as far as
// it goes; reading stops at the end of the picture, whatever follows it. A library error raises
// EJPEG with its message code and the library's text as detail, a file whose scans would take
// more than three times the work of a usual progressive file EInvalidGraphic, and a picture
// the process has no memory for EOutOfMemory: before the pixels, the bitmap is untouched; while
// decoding them, the bitmap is emptied.
// Displayed, the picture is turned by its EXIF orientation and converted to sRGB from its
// embedded profile (a file with neither, or with an sRGB profile, decodes the same either way);
// facts, when given, gets the orientation and profile the file carries, and for a file cut short
// within its picture data the warning "The picture ends early: ...".
void DecodeJPEG(int fd, TBitmap32& bitmap, TLoadMode mode = TLoadMode::Displayed, TPictureFacts* facts = nullptr);

// Reads only the header of the JPEG data of fd: the frame's width and height. Fails as
// DecodeJPEG does before the pixels.
void ReadJPEGSize(int fd, std::int32_t& width, std::int32_t& height);

}  // namespace mosaicer
