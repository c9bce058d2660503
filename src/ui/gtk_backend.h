// The GTK 3 backend of the window layer. Each window is a GtkWindow holding a
// GtkFixed with every control at its pixel rectangle; owner-drawn statics and
// buttons are drawing areas painted through WindowEvents::drawItem; the
// folder dialog and the message box are GTK dialogs run modally. GDK_SCALE
// is honoured: the layer's pixels are device pixels, and cairo draws in them.
#pragma once

#include <memory>

#include "base/result.h"
#include "ui/window.h"

typedef struct _GtkWidget GtkWidget;

namespace ui {

inline const base::Error ErrNoDisplay = base::newError("no display to open windows on");

// Opens the display on the calling thread, which becomes the GUI thread.
// ErrNoDisplay when no display can be opened (neither DISPLAY nor
// WAYLAND_DISPLAY set, or the connection fails). At most one backend is live
// in a process at a time.
base::Result<std::unique_ptr<Backend>> openGtkBackend();

// For tests of this backend: the GtkWindow of a window it made, and the widget
// that takes the focus for one control (the entry, the drawing area, the
// list). Null for other windows, unknown ids and destroyed windows.
GtkWidget* gtkWindowOf(Window& window);
GtkWidget* gtkControlOf(Window& window, int id);

}  // namespace ui
