#pragma once
// Owning handles for C resources: a unique_ptr whose deleter is the library's
// own free function, named once per type.
//
//   using CurlPtr = Handle<CURL, curl_easy_cleanup>;
//
// The deleter is never called with null, so free functions that reject null
// (g_source_unref, XFree, ...) are safe to name here.

#include <memory>

namespace trellicast {

template <auto Free>
struct FreeFn {
  template <typename T>
  void operator()(T* p) const {
    if (p != nullptr) Free(p);
  }
};

template <typename T, auto Free>
using Handle = std::unique_ptr<T, FreeFn<Free>>;

}  // namespace trellicast
