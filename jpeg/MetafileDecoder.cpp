#include "jpeg/MetafileDecoder.h"

#include "runtime/Exceptions.h"

namespace mosaicer {

void DecodeMetafile(int, TBitmap32&) { throw EInvalidGraphic("This metafile cannot be drawn here."); }

}  // namespace mosaicer
