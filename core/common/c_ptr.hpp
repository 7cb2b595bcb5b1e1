#pragma once

#include <memory>
#include <type_traits>

namespace parlivo {

/// Calls a C library's release function on a pointer it handed out. Most take the pointer
/// (`heif_context_free(context)`); some take its address and null it (`av_packet_free(&packet)`);
/// both are accepted, the first preferred, so a `void*` release such as `g_free` is never given
/// the address of the pointer by mistake.
template <auto Release>
struct c_release {
  template <typename T>
  void operator()(T* resource) const noexcept {
    if constexpr (std::is_invocable_v<decltype(Release), T*>) {
      Release(resource);
    } else {
      Release(&resource);
    }
  }
};

/// Sole owner of one object of a C library: `c_ptr<heif_context, heif_context_free>`.
/// `unique_ptr` never calls the release function on a null pointer.
template <typename T, auto Release>
using c_ptr = std::unique_ptr<T, c_release<Release>>;

}  // namespace parlivo
