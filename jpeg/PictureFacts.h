// How a loader shows a picture, and what it found in the file about that.
#pragma once

#include <string>

namespace mosaicer {

enum class TLoadMode {
  Displayed,  // turned by its EXIF orientation and converted to sRGB from its profile
  AsStored,   // the stored pixels as they are
};

struct TPictureFacts {
  int Orientation = 0;  // the stored EXIF orientation, 1 to 8; 0 for none (or an unreadable one)
  std::string Profile;  // the embedded colour profile's description; empty for none
  // What a user should know about a picture decoded only in part (a file cut short), else
  // empty. The window does not show it.
  std::string Warning;
};

}  // namespace mosaicer
