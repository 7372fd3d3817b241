/*
 * Builds the fixed texts of the runtime's exceptions, adding the system's text for an error
 * number, and ends a message shown to the user with a full stop.
 */
#include "runtime/Exceptions.h"

#include <cstring>

namespace mosaicer {

EFOpenError::EFOpenError(const std::string& path, int errorCode)
    : Exception("Cannot open file \"" + path + "\". " + SysErrorMessage(errorCode)) {}

EFCreateError::EFCreateError(const std::string& path, int errorCode)
    : Exception("Cannot create file \"" + path + "\". " + SysErrorMessage(errorCode)) {}

EInvalidOperation::EInvalidOperation() : Exception("Canvas does not allow drawing") {}

std::string SysErrorMessage(int errorCode) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* text = strerror_r(errorCode, buffer, sizeof buffer);
  return text;
}

std::string MessageForDisplay(const std::string& message) {
  // A letter or digit at the end gets a full stop; text ending in ".", "!" or ")" is kept as it
  // is, and so is empty text.
  if (!message.empty() && static_cast<unsigned char>(message.back()) > static_cast<unsigned char>('.'))
    return message + ".";
  return message;
}

}  // namespace mosaicer
