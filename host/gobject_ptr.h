/*
 * Ties each reference or allocation to a handle's lifetime: the destructor gives it back once, a
 * copy of gobject_ptr takes a reference of its own, and a move leaves the source null.
 */
#pragma once
// Owning handles for GLib, GObject and WebKit objects.
#include <memory>
#include <utility>

#include <glib-object.h>

namespace velmor::host {

// Holds one reference to a GObject; adopt() takes over a reference the caller already owns.
template <typename T>
class gobject_ptr {
 public:
  gobject_ptr() = default;
  static gobject_ptr adopt(T* p) {
    gobject_ptr g;
    g.p_ = p;
    return g;
  }
  // For a borrowed pointer: the caller's reference stays the caller's and the handle adds one.
  static gobject_ptr ref(T* p) { return adopt(p ? static_cast<T*>(g_object_ref(p)) : nullptr); }
  gobject_ptr(const gobject_ptr& o) : p_(o.p_ ? static_cast<T*>(g_object_ref(o.p_)) : nullptr) {}
  gobject_ptr(gobject_ptr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  gobject_ptr& operator=(const gobject_ptr& o) {
    // Copying first takes the new reference before the old one is dropped, so self-assignment
    // keeps the object alive.
    gobject_ptr copy(o);
    std::swap(p_, copy.p_);
    return *this;
  }
  gobject_ptr& operator=(gobject_ptr&& o) noexcept {
    gobject_ptr taken(std::move(o));
    std::swap(p_, taken.p_);
    return *this;
  }
  ~gobject_ptr() {
    if (p_) g_object_unref(p_);
  }
  [[nodiscard]] T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

struct g_free_deleter {
  void operator()(void* p) const noexcept { g_free(p); }
};
using g_string_ptr = std::unique_ptr<char, g_free_deleter>;

// unique_ptr skips its deleter for null, so g_error_free is not called when no error was set.
struct g_error_deleter {
  void operator()(GError* e) const noexcept { g_error_free(e); }
};
using g_error_ptr = std::unique_ptr<GError, g_error_deleter>;

struct g_bytes_deleter {
  void operator()(GBytes* b) const noexcept { g_bytes_unref(b); }
};
using g_bytes_ptr = std::unique_ptr<GBytes, g_bytes_deleter>;

}  // namespace velmor::host
