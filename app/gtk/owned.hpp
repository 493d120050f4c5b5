// unique_ptr owners for what GLib, GTK and WebKit hand us with a reference
// or a free function to call: the matching release runs when the owner goes.
#pragma once

#include <gtk/gtk.h>

#include <memory>

namespace stavel::gtk {

template <auto Release>
struct Releaser {
  template <class T>
  void operator()(T* p) const {
    Release(p);
  }
};

// A GObject reference we hold (g_object_unref).
template <class T>
using GObjectPtr = std::unique_ptr<T, Releaser<g_object_unref>>;

// A widget of our own that no container holds, such as a dialog run modally
// (gtk_widget_destroy).
using WidgetPtr = std::unique_ptr<GtkWidget, Releaser<gtk_widget_destroy>>;

using ErrorPtr = std::unique_ptr<GError, Releaser<g_error_free>>;
using BytesPtr = std::unique_ptr<GBytes, Releaser<g_bytes_unref>>;
// A string GLib allocated for us (g_free).
using GCharPtr = std::unique_ptr<char, Releaser<g_free>>;

}  // namespace stavel::gtk
