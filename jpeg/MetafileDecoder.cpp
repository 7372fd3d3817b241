#include "jpeg/MetafileDecoder.h"

#include "jpeg/PictureErrors.h"

namespace mosaicer {

void DecodeMetafile(int, TBitmap32&) { throw EInvalidGraphic("This metafile cannot be drawn here."); }

}  // namespace mosaicer
