// Rebuilding a picture from the HTML a save wrote, to check that a published page still holds
// every fragment in its place.
#pragma once

#include <functional>
#include <string>

#include "runtime/Bitmap32.h"

namespace mosaicer {

// Told the path of every fragment, and its src as the page gives it, before anything is loaded;
// it may throw to refuse the fragment.
using TFragmentCheck = std::function<void(const std::string& path, const std::string& src)>;

// Parses the page or snippet in the file page, loads every fragment its images name (each src
// resolved as a browser does: relative to the page's <base href>, else to root) and pastes them
// by the outer table's rows and cells into picture, which is resized. Fails with Exception
// naming the first problem and its fragment: a fragment that cannot be loaded, one whose size is
// not its tag's width and height (read from its header before any decoding), or rows that do
// not add up to the picture. A page above 256 MiB, or nesting its elements more than 256 deep,
// is refused before it is parsed.
void JoinPage(const std::string& page, const std::string& root, TBitmap32& picture, const TFragmentCheck& check = {});

// The peak signal-to-noise ratio of b against a over the colour channels, in dB; infinite when
// they are equal. Pictures of different sizes fail with Exception.
double PSNR(const TBitmap32& a, const TBitmap32& b);

}  // namespace mosaicer
