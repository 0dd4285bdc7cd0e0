#include "common/error.h"

#include <cstring>

namespace trellicast {

Error Error::from_errno(int errnum) {
  char buf[256];
  // GNU strerror_r returns the description, which may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Error(std::string(text) + " (os error " + std::to_string(errnum) + ")");
}

std::string Error::render() const {
  std::string out = message_;
  for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
    out += ": ";
    out += c->message_;
  }
  return out;
}

}  // namespace trellicast
