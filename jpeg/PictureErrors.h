// The failures of reading and writing pictures, each with its fixed text.
#pragma once

#include <string>
#include <utility>

#include "runtime/Exceptions.h"

namespace mosaicer {

// A file that is no picture we read: "Unknown picture file extension (.%s)", or a decoder's
// "The KIND file cannot be read: REASON".
class EInvalidGraphic : public Exception {
public:
  static EInvalidGraphic UnknownExtension(const std::string& extension) {
    return EInvalidGraphic("Unknown picture file extension (." + extension + ")");
  }
  using Exception::Exception;
};

// "JPEG error #%d", raised while decoding; the library's text for the code is the detail.
class EJPEG : public Exception {
public:
  explicit EJPEG(int messageCode, std::string detail = {})
      : Exception("JPEG error #" + std::to_string(messageCode), std::move(detail)), FMessageCode(messageCode) {}
  int MessageCode() const { return FMessageCode; }

private:
  int FMessageCode;
};

// The JPEG library's own formatted message, raised while encoding.
class EJPEGException : public Exception {
public:
  using Exception::Exception;
};

}  // namespace mosaicer
