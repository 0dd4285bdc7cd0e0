#pragma once
// Log lines of the native layer go to the capture's log callback, when there is one.

#include <cstdarg>
#include <cstdio>

#include "tc_capture.h"

namespace trellicast::native {

struct NativeLog {
  tc_log_cb cb = nullptr;
  void* user = nullptr;

  __attribute__((format(printf, 2, 3))) void line(const char* fmt, ...) const {
    if (cb == nullptr) return;
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    cb(buf, user);
  }
};

}  // namespace trellicast::native
