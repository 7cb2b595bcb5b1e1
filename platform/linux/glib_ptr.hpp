#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace parlivo::gtk {

/// Owns one reference of a reference-counted GLib-style object; `Traits` says how to take and
/// drop a reference. Copying takes another reference, destruction drops the held one.
template <typename T, typename Traits>
class ref_ptr {
 public:
  ref_ptr() = default;
  ref_ptr(const ref_ptr& other) : object_(other.object_) {
    if (object_) Traits::ref(object_);
  }
  ref_ptr(ref_ptr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ref_ptr& operator=(ref_ptr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~ref_ptr() {
    if (object_) Traits::unref(object_);
  }

  /// Takes over a reference the caller owns (what a `_new` function returns).
  static ref_ptr adopt(T* object) { return ref_ptr(object); }
  /// Takes a new reference on an object someone else owns (a signal argument, a getter result).
  static ref_ptr share(T* object) {
    if (object) Traits::ref(object);
    return ref_ptr(object);
  }

  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  explicit ref_ptr(T* object) : object_(object) {}
  T* object_ = nullptr;
};

struct GObjectTraits {
  static void ref(gpointer object) { g_object_ref_sink(object); }
  static void unref(gpointer object) { g_object_unref(object); }
};

/// A GObject reference. Taking one sinks a floating reference, so a freshly created widget or
/// variant-like object is owned rather than left floating.
template <typename T>
using g_object_ptr = ref_ptr<T, GObjectTraits>;

struct GVariantTraits {
  static void ref(GVariant* variant) { g_variant_ref_sink(variant); }
  static void unref(GVariant* variant) { g_variant_unref(variant); }
};
using g_variant_ptr = ref_ptr<GVariant, GVariantTraits>;

struct GBytesTraits {
  static void ref(GBytes* bytes) { g_bytes_ref(bytes); }
  static void unref(GBytes* bytes) { g_bytes_unref(bytes); }
};
using g_bytes_ptr = ref_ptr<GBytes, GBytesTraits>;

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
/// A GError filled in by a failed call.
using g_error_ptr = std::unique_ptr<GError, GErrorFree>;

struct GFree {
  void operator()(void* memory) const { g_free(memory); }
};
/// A string allocated by GLib (g_build_filename, g_file_get_uri, …).
using g_string_ptr = std::unique_ptr<char, GFree>;

}  // namespace parlivo::gtk
