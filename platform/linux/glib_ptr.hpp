#pragma once

#include <glib-object.h>

#include <utility>

#include "core/common/c_ptr.hpp"

namespace parlivo::gtk {

/// Owns one reference of a reference-counted GLib-style object; `Ref` takes a reference and
/// `Unref` drops one. Copying takes another reference, destruction drops the held one.
template <typename T, auto Ref, auto Unref>
class ref_ptr {
 public:
  ref_ptr() = default;
  ref_ptr(const ref_ptr& other) : object_(other.object_) {
    if (object_) Ref(object_);
  }
  ref_ptr(ref_ptr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ref_ptr& operator=(ref_ptr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~ref_ptr() {
    if (object_) Unref(object_);
  }

  /// Takes over a reference the caller owns (what a `_new` function returns).
  static ref_ptr adopt(T* object) { return ref_ptr(object); }
  /// Takes a new reference on an object someone else owns (a signal argument, a getter result).
  static ref_ptr share(T* object) {
    if (object) Ref(object);
    return ref_ptr(object);
  }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit ref_ptr(T* object) : object_(object) {}
  T* object_ = nullptr;
};

/// A GObject reference. Taking one sinks a floating reference, so a freshly created widget or
/// variant-like object is owned rather than left floating.
template <typename T>
using g_object_ptr = ref_ptr<T, g_object_ref_sink, g_object_unref>;

using g_variant_ptr = ref_ptr<GVariant, g_variant_ref_sink, g_variant_unref>;

using g_bytes_ptr = ref_ptr<GBytes, g_bytes_ref, g_bytes_unref>;

/// A GError filled in by a failed call.
using g_error_ptr = c_ptr<GError, g_error_free>;

/// A string allocated by GLib (g_build_filename, g_file_get_uri, …).
using g_string_ptr = c_ptr<char, g_free>;

}  // namespace parlivo::gtk
