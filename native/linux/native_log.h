#pragma once
// Log lines of the native layer go to the capture's log callback, when there is one.

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string_view>

#include "common/utf8.h"
#include "tc_capture.h"

namespace trellicast::native {

struct NativeLog {
  static constexpr size_t kMaxLine = 1023;  // bytes, without the terminating NUL

  tc_log_cb cb = nullptr;
  void* user = nullptr;

  __attribute__((format(printf, 2, 3))) void line(const char* fmt, ...) const {
    if (cb == nullptr) return;
    // Room for the whole character that straddles the limit, so that a long line is cut
    // before it: a line cut inside a character is not UTF-8 and the engine drops it whole.
    char buf[kMaxLine + 4];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    const size_t len = std::min(static_cast<size_t>(n), sizeof buf - 1);
    buf[utf8::truncate(std::string_view(buf, len), kMaxLine).size()] = '\0';
    cb(buf, user);
  }
};

}  // namespace trellicast::native
