#pragma once
// The one owner for a C library's handle: a std::unique_ptr whose deleter
// holds nothing and calls the library's release function, named once, where
// the handle's type is given its owner:
//
//   using EasyHandle = Owned<CURL, curl_easy_cleanup>;
//   using FramePtr = Owned<AVFrame, byAddress<av_frame_free>>;
//
// The owner is one pointer wide and, as any unique_ptr, never calls the
// release function with null. The function must not be static (some
// libraries' are static inline): the owner would then be a different type
// in each source file. Header only, so every library may use it.

#include <memory>

namespace orbelle {

// Calls `release` on the handle a unique_ptr gives back.
template <auto release>
struct ReleaseWith {
  template <typename T>
  void operator()(T* handle) const {
    release(handle);
  }
};

template <typename T, auto release>
using Owned = std::unique_ptr<T, ReleaseWith<release>>;

namespace owned_detail {
template <typename F>
struct AddressedHandle;
template <typename T>
struct AddressedHandle<void (*)(T**)> {
  using type = T;
};
}  // namespace owned_detail

// For release functions that take the handle's address so as to null it
// (FFmpeg's av_frame_free(&frame) and its kin): they get the address of a
// copy, which the owner is about to forget anyway.
template <auto release>
void byAddress(typename owned_detail::AddressedHandle<decltype(release)>::type* handle) {
  release(&handle);
}

}  // namespace orbelle
