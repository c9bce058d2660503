// The window layer: top-level windows holding child controls addressed by id
// (static texts, edit boxes, buttons, drop-down lists; owner-drawn statics and
// buttons), timers, owned windows, a folder dialog and a message box. Two
// backends implement it: GTK 3 (gtk_backend.h) and a recording one for tests
// without a display (recording.h). The layer knows nothing of what the window
// shows; the logic above it decides ids, texts and geometry.
//
// Geometry is in device pixels; the logic scales its design units with px().
// Controls are created in tab order. Keyboard navigation is the layer's, the
// same on every backend: Tab and Shift+Tab move between enabled controls with
// kTabStop in creation order; Escape sends command (kIdCancel, kClicked);
// Enter sends command (the default id, kClicked) unless that id names a
// disabled control; Space on a focused button clicks it. A disabled window
// takes no input at all, close requests included.
//
// Threads: a backend and its windows belong to the thread that opened the
// backend (the GUI thread); only Backend::post may be called from any thread.
// Events run on the GUI thread and may call back into the layer, destroying
// their own window included.
#pragma once

#include <cairo.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace ui {

// Command ids the keyboard sends: Enter sends the window's default id (kIdOk
// unless setDefaultId changed it), Escape sends kIdCancel.
inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;

// Notification codes of WindowEvents::command.
inline constexpr int kClicked = 0;           // a button click, Enter, Escape
inline constexpr int kSelectionChanged = 1;  // the player picked an entry of a list

// A design length in pixels: v x scale rounded half up (truncation of
// v x scale + 0.5).
int px(double scale, double v);

// Text as handed to the toolkit: every NUL removed, each byte that is not
// well-formed UTF-8 replaced by U+FFFD. Every text the layer shows passes
// through it.
std::string nativeString(std::string_view text);

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

struct Colour {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  bool operator==(const Colour&) const = default;
};
// From 0xRRGGBB.
constexpr Colour rgb(uint32_t hex) {
  return Colour{uint8_t(hex >> 16), uint8_t(hex >> 8), uint8_t(hex)};
}

enum class ControlClass { Static, Edit, Button, ComboBox };

// Style bits of a control; those a class does not know are ignored.
enum Style : unsigned {
  kOwnerDraw = 1u << 0,     // Static, Button: painted by WindowEvents::drawItem
  kTabStop = 1u << 1,       // reachable with Tab
  kReadOnly = 1u << 2,      // Edit
  kPassword = 1u << 3,      // Edit: shows bullets
  kMultiLine = 1u << 4,     // Edit: wraps, keeps line breaks
  kAutoHScroll = 1u << 5,   // Edit: scrolls sideways instead of refusing text
  kAutoVScroll = 1u << 6,   // Edit, multi-line
  kVScroll = 1u << 7,       // Edit, multi-line; ComboBox list
  kClientEdge = 1u << 8,    // Edit: a sunken one-pixel border
  kDropDownList = 1u << 9,  // ComboBox: pick from the list only
};

// A font by face, character height in pixels and weight (400 normal, 700
// bold). The backend maps the face onto one it has (see theme.h).
struct Font {
  std::string face = "Microsoft YaHei UI";
  int height = 0;
  int weight = 400;
  bool operator==(const Font&) const = default;
};

struct ControlSpec {
  ControlClass kind = ControlClass::Static;
  int id = 0;  // 0: not addressable (labels)
  std::string text{};
  Rect rect{};  // in the window's client area
  unsigned style = 0;
  std::optional<Font> font{};  // none: the system's
};

// One owner-draw request: paint the control on cr, whose origin is the
// control's top-left corner, in device pixels, clipped to the control.
struct DrawItem {
  cairo_t* cr = nullptr;
  ControlClass kind = ControlClass::Static;  // Static or Button
  int id = 0;
  Rect rect{};            // the control's rectangle in its window's client area
  bool disabled = false;  // the control is disabled
  bool selected = false;  // a button held down
  bool focus = false;     // the control has the keyboard focus
  std::string text{};     // the control's text
  std::optional<Font> font{};
};

// What a window tells its logic; every member may be left empty.
struct WindowEvents {
  // A click (kClicked), a keyboard command (kIdOk, kIdCancel) or a list
  // selection by the player (kSelectionChanged). Not sent for changes the
  // logic makes itself.
  std::function<void(int id, int code)> command{};
  // The close box or the window manager's close. Unset: the window destroys
  // itself. Never sent for a window without a close box.
  std::function<void()> close{};
  // Once, after the window and its controls are gone.
  std::function<void()> destroyed{};
  // Each time a timer of setTimer falls due.
  std::function<void(int id)> timer{};
  // The client area's picture under the controls, in device pixels.
  std::function<void(cairo_t*)> paint{};
  // An owner-drawn control needs painting.
  std::function<void(const DrawItem&)> drawItem{};
};

enum class Placement {
  CentreInWorkArea,  // (work - outer size) / 2 in whole pixels
  CentreOverOwner,   // centred the same way over the owner's outer rectangle
  At,                // outer top-left at (x, y)
};

struct WindowSpec {
  std::string title{};
  int clientWidth = 0;  // device pixels
  int clientHeight = 0;
  Placement placement = Placement::CentreInWorkArea;
  int x = 0;  // Placement::At
  int y = 0;
  // Stays above its owner; destroying the owner destroys this window first
  // (its destroyed event comes before the owner's).
  class Window* owner = nullptr;
  bool closeBox = true;  // false: no close box, and close requests are ignored
  bool minimizeBox = false;
  // The client area's fill before paint; none: the system's.
  std::optional<Colour> background{};
  // Text and background of edit boxes, lists and plain statics; none: the system's.
  std::optional<Colour> controlText{};
  std::optional<Colour> controlBackground{};
  WindowEvents events{};
};

// A top-level window. Calls naming an id no control has do nothing (getters
// return empty values); after destroy() every call does nothing.
class Window {
 public:
  virtual ~Window() = default;

  // Creates one child control, visible, after the controls created so far in
  // tab order. An error leaves no control behind.
  virtual base::Error addControl(const ControlSpec& spec) = 0;

  // Sets a control's text (through nativeString); an owner-drawn control is
  // repainted.
  virtual void setText(int id, std::string_view text) = 0;
  // The control's current text: what the player typed in an edit box, the
  // chosen entry of a list.
  virtual std::string text(int id) const = 0;
  virtual void setEnabled(int id, bool enabled) = 0;
  virtual bool enabled(int id) const = 0;
  // Edit: the player can type at most this many characters (text set by the
  // logic is not cut).
  virtual void setLimit(int id, int characters) = 0;
  // ComboBox: the width of the opened list.
  virtual void setDroppedWidth(int id, int width) = 0;
  // ComboBox entries; a selection the logic makes sends no command. -1: none.
  virtual void clearItems(int id) = 0;
  virtual void addItem(int id, std::string_view text) = 0;
  virtual void selectItem(int id, int index) = 0;
  virtual int selectedItem(int id) const = 0;

  virtual void focus(int id) = 0;
  // The id of the control with the keyboard focus, if one has it.
  virtual std::optional<int> focused() const = 0;
  // Repaints one owner-drawn control, or the whole client area.
  virtual void redraw(int id) = 0;
  virtual void redrawAll() = 0;

  // Timer id falls due every period until killTimer; setting it again
  // restarts it.
  virtual void setTimer(int id, std::chrono::milliseconds period) = 0;
  virtual void killTimer(int id) = 0;
  // The id Enter sends; kIdOk at first.
  virtual void setDefaultId(int id) = 0;

  // A disabled window takes no input (its controls keep their own states).
  virtual void setWindowEnabled(bool enabled) = 0;
  virtual bool windowEnabled() const = 0;
  virtual void show() = 0;
  // As the close box: sends WindowEvents::close (or destroys).
  virtual void close() = 0;
  // Destroys the windows it owns, removes the window and its timers, then
  // sends WindowEvents::destroyed. Later calls do nothing. The window lives
  // until then even when the logic holds no pointer to it.
  virtual void destroy() = 0;
  virtual bool destroyed() const = 0;
  // The outer rectangle on the screen, in device pixels.
  virtual Rect frame() const = 0;
};

enum class MessageIcon { Error, Warning, Information };

struct FolderAnswer {
  enum class Kind {
    Cancelled,
    Chosen,      // path holds the folder
    Unreadable,  // a choice that is no local path
  };
  Kind kind = Kind::Cancelled;
  std::string path{};
};

// One per GUI thread; at most one live in a process at a time.
class Backend {
 public:
  virtual ~Backend() = default;

  // Dots per inch of the screen (96 is one pixel per design unit), GDK_SCALE
  // included; none when it cannot be read.
  virtual std::optional<int> systemDpi() = 0;
  // The screen minus panels, in device pixels; none when it cannot be read.
  virtual std::optional<Rect> workArea() = 0;

  // A new window, hidden until show().
  virtual base::Result<std::shared_ptr<Window>> createWindow(WindowSpec spec) = 0;

  // Modal: the folder dialog over owner (none: no owner), starting at
  // initialFolder when it is not empty. Blocks; events keep being handled.
  virtual FolderAnswer browseFolder(Window* owner, const std::string& title,
                                    const std::string& initialFolder) = 0;
  // Modal: a message with an OK button. Blocks until dismissed.
  virtual void messageBox(Window* owner, const std::string& title, const std::string& text,
                          MessageIcon icon) = 0;

  // Handles events until quit(); an error when the event loop fails.
  virtual base::Error run() = 0;
  // Makes run() return after the current event.
  virtual void quit() = 0;
  // Handles every waiting event without blocking.
  virtual void pump() = 0;
  // From any thread: runs f on the GUI thread inside run() or pump(). Closures
  // still waiting when the backend goes are dropped, never run.
  virtual void post(std::function<void()> f) = 0;
};

}  // namespace ui
