/*
 * Implements the window backend with GTK 3 widgets placed at fixed positions. createWindow
 * computes a frame, builds the window and keeps a shared pointer to it until destroy() has the
 * backend forget it. GTK signals enter through static functions that turn their user data back
 * into a window or Control and call the callbacks in spec_.events. The logic works in device
 * pixels; they are divided by scale_ on the way into GTK and multiplied on the way out. Other
 * threads hand work in through post(), which queues it for the main loop.
 */
#include "ui/gtk_backend.h"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <vector>

#include "ui/navigation.h"
#include "ui/theme.h"

namespace ui {

namespace {

// One backend at a time: GTK's state is process-wide.
std::atomic<bool> backendLive{false};

std::string cssColour(Colour c) { return fmt::format("#{:02X}{:02X}{:02X}", c.r, c.g, c.b); }

// Closures posted from other threads hold this; the backend marks it dead
// when it goes, and a dead closure is dropped instead of run.
struct PostGate {
  // Guards open. Each queued closure shares the gate, so it can still be checked after the backend
  // is gone.
  std::mutex mu;
  bool open = true;
};

// Owned by its idle source, whose destroy function deletes it whether or not the closure ran.
struct Posted {
  std::shared_ptr<PostGate> gate;
  std::function<void()> f;
};

class GtkWindowImpl;

// Signal handlers hold its raw address and the style sheet uses that address in a name, so a
// Control must not move or be freed while its widgets live.
struct Control {
  ControlSpec spec;
  GtkWidget* outer = nullptr;  // the widget placed on the fixed
  GtkWidget* inner = nullptr;  // the widget that takes the focus and the text
  GtkWindowImpl* window = nullptr;
  std::string text;  // statics and buttons
  bool enabled = true;
  // Set by a primary press; cleared by the release and by disabling the control or the whole
  // window.
  bool pressed = false;
  bool settingText = false;  // the logic is setting the text: no limit, no command
  // Counted in characters, not bytes; zero or less means no limit.
  int limit = 0;
  int droppedWidth = 0;
};

// The weak pointer keeps a running timer from holding its window alive.
struct TimerData {
  std::weak_ptr<GtkWindowImpl> window;
  int id = 0;
};

class GtkBackendImpl;

class GtkWindowImpl : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
 public:
  GtkWindowImpl(GtkBackendImpl& backend, WindowSpec spec, int scale, int serial);
  ~GtkWindowImpl() override;

  void build(Rect frame);

  base::Error addControl(const ControlSpec& spec) override;
  void setText(int id, std::string_view text) override;
  std::string text(int id) const override;
  void setEnabled(int id, bool enabled) override;
  bool enabled(int id) const override;
  void setLimit(int id, int characters) override;
  void setDroppedWidth(int id, int width) override;
  void clearItems(int id) override;
  void addItem(int id, std::string_view text) override;
  void selectItem(int id, int index) override;
  int selectedItem(int id) const override;
  void focus(int id) override;
  std::optional<int> focused() const override;
  void redraw(int id) override;
  void redrawAll() override;
  void setTimer(int id, std::chrono::milliseconds period) override;
  void killTimer(int id) override;
  void setDefaultId(int id) override;
  void setWindowEnabled(bool enabled) override;
  bool windowEnabled() const override;
  void show() override;
  void close() override;
  void destroy() override;
  bool destroyed() const override { return destroyed_; }
  Rect frame() const override;

  // Null once destroyed, so callers never get a widget GTK has already taken down.
  GtkWidget* toplevel() const { return destroyed_ ? nullptr : window_; }
  const Window* owner() const { return spec_.owner; }
  Control* find(int id);
  const Control* find(int id) const;

  // GTK signal entry points.
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer self);
  static gboolean onPaint(GtkWidget*, cairo_t* cr, gpointer self);
  static gboolean onDrawItem(GtkWidget*, cairo_t* cr, gpointer control);
  static gboolean onPress(GtkWidget*, GdkEventButton* event, gpointer control);
  static gboolean onRelease(GtkWidget*, GdkEventButton* event, gpointer control);
  static gboolean onFocusChange(GtkWidget* widget, GdkEvent*, gpointer);
  static void onComboChanged(GtkComboBox*, gpointer control);
  static void onInsertText(GtkEditable* editable, gchar* text, gint length, gint* position,
                           gpointer control);
  static gboolean onTimer(gpointer data);
  static void onFixedAllocate(GtkWidget* fixed, GdkRectangle* allocation, gpointer self);

 private:
  void command(int id, int code);
  void reloadCss();
  GtkWidget* makeWidget(Control& c);
  void setCellFont(GtkWidget* combo, const Font& font);
  // Integer division drops the remainder: 101 device pixels at scale 2 become 50.
  int logical(int devicePixels) const { return devicePixels / scale_; }

  GtkBackendImpl& backend_;
  const WindowSpec spec_;
  const int scale_;  // GDK's window scale: device pixels per GTK pixel
  // Made from a serial number, so one window's style rules don't match another's on the shared
  // screen.
  const std::string name_;
  GtkWidget* window_ = nullptr;
  GtkWidget* fixed_ = nullptr;
  GtkWidget* blocker_ = nullptr;  // catches the pointer while the window is disabled
  GtkCssProvider* css_ = nullptr;
  // The order of adding is also the Tab order that onKey walks.
  std::vector<std::unique_ptr<Control>> controls_;
  // Maps the logic's timer id to the GLib source id needed to remove it.
  std::map<int, guint> timers_;
  int defaultId_ = kIdOk;
  bool enabled_ = true;
  bool destroyed_ = false;
};

class GtkBackendImpl : public Backend {
 public:
  explicit GtkBackendImpl(int scale) : scale_(scale) {}
  ~GtkBackendImpl() override;

  std::optional<int> systemDpi() override;
  std::optional<Rect> workArea() override;
  base::Result<std::shared_ptr<Window>> createWindow(WindowSpec spec) override;
  FolderAnswer browseFolder(Window* owner, const std::string& title,
                            const std::string& initialFolder) override;
  void messageBox(Window* owner, const std::string& title, const std::string& text,
                  MessageIcon icon) override;
  base::Error run() override;
  void quit() override;
  void pump() override;
  void post(std::function<void()> f) override;

  void forget(GtkWindowImpl* w);
  // The live windows owned by owner.
  std::vector<std::shared_ptr<GtkWindowImpl>> ownedBy(const Window* owner) const;

 private:
  static gboolean runPosted(gpointer data);

  const int scale_;
  std::shared_ptr<PostGate> gate_ = std::make_shared<PostGate>();
  std::vector<std::shared_ptr<GtkWindowImpl>> windows_;  // live until destroyed
  int serial_ = 0;
  // Remembers a quit() made while no main loop is running, so that the next run() returns at once.
  bool quitPending_ = false;
};

// Gives null for no owner, for an owner that is not a GTK window and for one already destroyed;
// GTK then shows the new window without a parent.
GtkWindow* parentOf(Window* owner) {
  GtkWidget* w = owner ? gtkWindowOf(*owner) : nullptr;
  return w ? GTK_WINDOW(w) : nullptr;
}

// ---- window

GtkWindowImpl::GtkWindowImpl(GtkBackendImpl& backend, WindowSpec spec, int scale, int serial)
    : backend_(backend),
      spec_(std::move(spec)),
      scale_(std::max(scale, 1)),
      name_(fmt::format("dgw{}", serial)) {}

// The backend keeps every window until destroy(), and destroys the rest
// when it goes: nothing is left to take down here.
GtkWindowImpl::~GtkWindowImpl() = default;

// Called once, before the window is stored or gets controls. The window holds an overlay, with the
// fixed for the controls below and the blocker on top.
void GtkWindowImpl::build(Rect frame) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window_, name_.c_str());
  gtk_window_set_title(GTK_WINDOW(window_), nativeString(spec_.title).c_str());
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  gtk_window_set_deletable(GTK_WINDOW(window_), spec_.closeBox);
  if (GtkWindow* parent = parentOf(spec_.owner)) {
    gtk_window_set_transient_for(GTK_WINDOW(window_), parent);
    gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_DIALOG);
  }
  gtk_window_move(GTK_WINDOW(window_), logical(frame.x), logical(frame.y));

  GtkWidget* overlay = gtk_overlay_new();
  fixed_ = gtk_fixed_new();
  gtk_widget_set_size_request(fixed_, logical(spec_.clientWidth), logical(spec_.clientHeight));
  gtk_container_add(GTK_CONTAINER(overlay), fixed_);
  blocker_ = gtk_event_box_new();
  // With no visible window of its own the box takes pointer events without painting over the
  // controls.
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(blocker_), FALSE);
  gtk_event_box_set_above_child(GTK_EVENT_BOX(blocker_), TRUE);
  // show() uses gtk_widget_show_all, which would otherwise reveal the blocker and cut an enabled
  // window off from the pointer.
  gtk_widget_set_no_show_all(blocker_, TRUE);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), blocker_);
  gtk_container_add(GTK_CONTAINER(window_), overlay);

  g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(onKey), this);
  g_signal_connect(fixed_, "draw", G_CALLBACK(onPaint), this);
  // Connected after the default handler, which hands out GtkFixed's own sizes; run earlier, our
  // rectangles would be overwritten.
  g_signal_connect_after(fixed_, "size-allocate", G_CALLBACK(onFixedAllocate), this);
  // This reference belongs to the window, and the screen holds another while the provider is
  // added; destroy() gives up both.
  css_ = gtk_css_provider_new();
  gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css_),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  reloadCss();
}

// The window's look: one style sheet on the screen, its rules scoped to this
// window's name and its controls' names, rebuilt when a control is added.
void GtkWindowImpl::reloadCss() {
  const std::string w = "#" + name_;
  std::string css;
  if (spec_.background)
    css += fmt::format("{} {{ background-color: {}; }}\n", w, cssColour(*spec_.background));
  // Collects the optional declarations placed at {1} below; unset colours leave the theme's in
  // force.
  std::string colours;
  if (spec_.controlText)
    colours += fmt::format("color: {0}; caret-color: {0}; ", cssColour(*spec_.controlText));
  if (spec_.controlBackground)
    colours += fmt::format("background-color: {}; background-image: none; ",
                           cssColour(*spec_.controlBackground));
  // Doubled braces are fmt's way of writing a literal brace, while {0} is the window's selector
  // that scopes each rule.
  css += fmt::format(
      "{0} entry, {0} textview, {0} textview text, {0} scrolledwindow, {0} combobox button, "
      "{0} label.dg-plain {{ {1} }}\n"
      "{0} entry {{ border: none; border-radius: 0; box-shadow: none; min-height: 0; "
      "padding: 0 3px; outline: none; }}\n"
      "{0} entry.dg-edge {{ border: 1px solid #303B44; }}\n"
      "{0} combobox button {{ border: none; border-radius: 0; box-shadow: none; min-height: 0; "
      "padding: 2px 6px; }}\n"
      "{0} entry:disabled, {0} combobox button:disabled {{ color: #768491; }}\n"
      "{0} entry selection, {0} textview text selection {{ background-color: #3B4851; }}\n",
      w, colours);
  for (const auto& c : controls_) {
    if (!c->spec.font) continue;
    const Font& f = *c->spec.font;
    // The selector must match the name addControl gives the widget. A font height of 24 at scale 2
    // becomes 12px, and no size falls below 1px.
    css += fmt::format(
        "#{0}c{1}, #{0}c{1} * {{ font-family: \"{2}\"; font-size: {3}px; font-weight: {4}; }}\n",
        name_, reinterpret_cast<uintptr_t>(c.get()), fontFamily(f.face),
        std::max(1.0, double(f.height) / scale_), f.weight);
  }
  // Loading replaces all the provider held before, which is why the whole sheet is rebuilt each
  // time.
  gtk_css_provider_load_from_data(css_, css.c_str(), -1, nullptr);
}

Control* GtkWindowImpl::find(int id) {
  // Id 0 marks a control that can't be addressed, so several may share it. For any other repeated
  // id the control added first is found.
  if (id == 0 || destroyed_) return nullptr;
  for (auto& c : controls_)
    if (c->spec.id == id) return c.get();
  return nullptr;
}

const Control* GtkWindowImpl::find(int id) const {
  return const_cast<GtkWindowImpl*>(this)->find(id);
}

// A list draws its entries with cell renderers, which style sheets do not
// reach; they take the font directly.
void GtkWindowImpl::setCellFont(GtkWidget* combo, const Font& font) {
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, fontFamily(font.face).c_str());
  // Absolute sizes are in Pango units, 1024 to a pixel: height 24 at scale 2 gives 12 * 1024 =
  // 12288.
  pango_font_description_set_absolute_size(
      d, std::max(1.0, double(font.height) / scale_) * PANGO_SCALE);
  pango_font_description_set_weight(d, static_cast<PangoWeight>(font.weight));
  GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(combo));
  for (GList* i = cells; i; i = i->next) g_object_set(i->data, "font-desc", d, nullptr);
  // Frees only the list cells; the renderers still belong to the combo box.
  g_list_free(cells);
  pango_font_description_free(d);
}

// Creates the widget for c's kind and sets c.outer and c.inner, which differ only for a multi-line
// edit, where a scroller wraps the text view. The handlers connected here keep &c, so c must
// already be at its final address. An unknown kind gives null.
GtkWidget* GtkWindowImpl::makeWidget(Control& c) {
  const unsigned style = c.spec.style;
  const bool ownerDraw = style & kOwnerDraw;
  switch (c.spec.kind) {
    case ControlClass::Static:
      if (!ownerDraw) {
        GtkWidget* label = gtk_label_new(c.text.c_str());
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
        // A natural width of one character lets the requested rectangle, not the length of the
        // text, decide the label's size.
        gtk_label_set_max_width_chars(GTK_LABEL(label), 1);
        gtk_label_set_xalign(GTK_LABEL(label), 0);
        gtk_label_set_yalign(GTK_LABEL(label), 0);
        gtk_style_context_add_class(gtk_widget_get_style_context(label), "dg-plain");
        c.outer = c.inner = label;
        return label;
      }
      // An owner-drawn static uses the same drawing area as a button, but skips the focus and
      // pointer setup below.
      [[fallthrough]];
    case ControlClass::Button: {
      GtkWidget* area = gtk_drawing_area_new();
      g_signal_connect(area, "draw", G_CALLBACK(onDrawItem), &c);
      if (c.spec.kind == ControlClass::Button) {
        gtk_widget_set_can_focus(area, TRUE);
        // A drawing area gets no button events unless its event mask asks for them.
        gtk_widget_add_events(area, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
        g_signal_connect(area, "button-press-event", G_CALLBACK(onPress), &c);
        g_signal_connect(area, "button-release-event", G_CALLBACK(onRelease), &c);
        g_signal_connect(area, "focus-in-event", G_CALLBACK(onFocusChange), &c);
        g_signal_connect(area, "focus-out-event", G_CALLBACK(onFocusChange), &c);
      }
      c.outer = c.inner = area;
      return area;
    }
    case ControlClass::Edit: {
      if (style & kMultiLine) {
        GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
        // Without kVScroll the policy is EXTERNAL rather than NEVER: both hide the bar, but NEVER
        // would make the scroller grow with its text.
        gtk_scrolled_window_set_policy(
            GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER,
            (style & kVScroll) ? GTK_POLICY_AUTOMATIC : GTK_POLICY_EXTERNAL);
        GtkWidget* view = gtk_text_view_new();
        gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
        gtk_text_view_set_editable(GTK_TEXT_VIEW(view), !(style & kReadOnly));
        gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), !(style & kReadOnly));
        gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), c.text.c_str(), -1);
        gtk_container_add(GTK_CONTAINER(scroll), view);
        c.outer = scroll;
        c.inner = view;
        return scroll;
      }
      GtkWidget* entry = gtk_entry_new();
      gtk_entry_set_has_frame(GTK_ENTRY(entry), (style & kClientEdge) != 0);
      if (style & kClientEdge)
        gtk_style_context_add_class(gtk_widget_get_style_context(entry), "dg-edge");
      gtk_entry_set_width_chars(GTK_ENTRY(entry), 1);
      gtk_editable_set_editable(GTK_EDITABLE(entry), !(style & kReadOnly));
      if (style & kPassword) {
        gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
        gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
      }
      gtk_entry_set_text(GTK_ENTRY(entry), c.text.c_str());
      g_signal_connect(entry, "insert-text", G_CALLBACK(onInsertText), &c);
      c.outer = c.inner = entry;
      return entry;
    }
    case ControlClass::ComboBox: {
      GtkWidget* combo = gtk_combo_box_text_new();
      gtk_combo_box_set_popup_fixed_width(GTK_COMBO_BOX(combo), TRUE);
      g_signal_connect(combo, "changed", G_CALLBACK(onComboChanged), &c);
      c.outer = c.inner = combo;
      return combo;
    }
  }
  return nullptr;
}

// Copies the spec, makes and names the widget, and puts it on the fixed. When the window is gone
// or the kind is unknown, it returns an error before anything has been stored.
base::Error GtkWindowImpl::addControl(const ControlSpec& spec) {
  if (destroyed_) return base::newError("the window is gone");
  auto c = std::make_unique<Control>();
  c->spec = spec;
  c->spec.text = nativeString(spec.text);
  c->text = c->spec.text;
  c->window = this;
  GtkWidget* w = makeWidget(*c);
  if (!w) return base::errorf("cannot make a control of class {}", int(spec.kind));
  // The address makes the name unique among live controls, including those with id 0. Scroller and
  // text view share it, so one font rule reaches both.
  const std::string name = fmt::format("{}c{}", name_, reinterpret_cast<uintptr_t>(c.get()));
  gtk_widget_set_name(w, name.c_str());
  if (c->inner != w) gtk_widget_set_name(c->inner, name.c_str());
  // A list is as tall as its font needs; the height given is the opened list's.
  const int height = spec.kind == ControlClass::ComboBox ? -1 : logical(spec.rect.height);
  // A height of -1 leaves the list at its natural height.
  gtk_widget_set_size_request(w, logical(spec.rect.width), height);
  gtk_fixed_put(GTK_FIXED(fixed_), w, logical(spec.rect.x), logical(spec.rect.y));
  if (spec.kind == ControlClass::ComboBox && spec.font) setCellFont(c->inner, *spec.font);
  // Moving the unique_ptr leaves the Control itself in place, so the handlers' pointers stay good.
  // It has to be stored before reloadCss, which finds fonts by walking controls_.
  controls_.push_back(std::move(c));
  if (spec.font) reloadCss();
  gtk_widget_show_all(w);
  return {};
}

void GtkWindowImpl::setText(int id, std::string_view text) {
  Control* c = find(id);
  if (!c) return;
  const std::string t = nativeString(text);
  // GTK emits insert-text from inside gtk_entry_set_text, so the flag has to be up for the whole
  // call for onInsertText to let the text through uncut.
  c->settingText = true;
  if (GTK_IS_ENTRY(c->inner)) {
    gtk_entry_set_text(GTK_ENTRY(c->inner), t.c_str());
  } else if (GTK_IS_TEXT_VIEW(c->inner)) {
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(c->inner)), t.c_str(), -1);
  } else if (GTK_IS_LABEL(c->inner)) {
    gtk_label_set_text(GTK_LABEL(c->inner), t.c_str());
  } else if (GTK_IS_DRAWING_AREA(c->inner)) {
    // This only schedules a redraw; onDrawItem runs later from the main loop, when c->text below
    // already holds the new text.
    gtk_widget_queue_draw(c->inner);
  }
  c->settingText = false;
  c->text = t;
}

std::string GtkWindowImpl::text(int id) const {
  const Control* c = find(id);
  if (!c) return {};
  // Entries, text views and lists are asked directly, since the user may have changed them since
  // setText. The copy in c->text serves labels and drawing areas.
  if (GTK_IS_ENTRY(c->inner)) return gtk_entry_get_text(GTK_ENTRY(c->inner));
  if (GTK_IS_TEXT_VIEW(c->inner)) {
    GtkTextBuffer* b = gtk_text_view_get_buffer(GTK_TEXT_VIEW(c->inner));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(b, &start, &end);
    gchar* s = gtk_text_buffer_get_text(b, &start, &end, FALSE);
    std::string out = s ? s : "";
    g_free(s);
    return out;
  }
  if (GTK_IS_COMBO_BOX_TEXT(c->inner)) {
    // GTK returns a new string that must be freed, or null when no item is chosen, which becomes
    // an empty text.
    gchar* s = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(c->inner));
    std::string out = s ? s : "";
    g_free(s);
    return out;
  }
  return c->text;
}

void GtkWindowImpl::setEnabled(int id, bool enabled) {
  Control* c = find(id);
  if (!c || c->enabled == enabled) return;
  c->enabled = enabled;
  // Forgets a press in progress, so letting go of the mouse after the control was disabled sends
  // no command.
  c->pressed = false;
  gtk_widget_set_sensitive(c->outer, enabled);
  gtk_widget_queue_draw(c->outer);
}

bool GtkWindowImpl::enabled(int id) const {
  const Control* c = find(id);
  return c && c->enabled;
}

void GtkWindowImpl::setLimit(int id, int characters) {
  if (Control* c = find(id)) c->limit = characters;
}

void GtkWindowImpl::setDroppedWidth(int id, int width) {
  // The opened list is as wide as the control; the width is kept for getters.
  if (Control* c = find(id)) c->droppedWidth = width;
}

void GtkWindowImpl::clearItems(int id) {
  Control* c = find(id);
  if (!c || !GTK_IS_COMBO_BOX_TEXT(c->inner)) return;
  // Removing the chosen item emits "changed"; the flag stops onComboChanged from reporting it as
  // the user's choice.
  c->settingText = true;
  gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(c->inner));
  c->settingText = false;
}

void GtkWindowImpl::addItem(int id, std::string_view text) {
  Control* c = find(id);
  if (!c || !GTK_IS_COMBO_BOX_TEXT(c->inner)) return;
  gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(c->inner), nativeString(text).c_str());
}

void GtkWindowImpl::selectItem(int id, int index) {
  Control* c = find(id);
  if (!c || !GTK_IS_COMBO_BOX(c->inner)) return;
  GtkTreeModel* model = gtk_combo_box_get_model(GTK_COMBO_BOX(c->inner));
  const int n = model ? gtk_tree_model_iter_n_children(model, nullptr) : 0;
  c->settingText = true;
  // An index out of range clears the selection: with three items, 0 to 2 select and 3 or -1 leaves
  // none chosen.
  gtk_combo_box_set_active(GTK_COMBO_BOX(c->inner), index >= 0 && index < n ? index : -1);
  c->settingText = false;
}

int GtkWindowImpl::selectedItem(int id) const {
  const Control* c = find(id);
  if (!c || !GTK_IS_COMBO_BOX(c->inner)) return -1;
  return gtk_combo_box_get_active(GTK_COMBO_BOX(c->inner));
}

void GtkWindowImpl::focus(int id) {
  if (Control* c = find(id)) gtk_widget_grab_focus(c->inner);
}

std::optional<int> GtkWindowImpl::focused() const {
  if (destroyed_) return std::nullopt;
  GtkWidget* f = gtk_window_get_focus(GTK_WINDOW(window_));
  if (!f) return std::nullopt;
  // The focus may sit on a widget inside the control, such as the button within a list, so
  // descendants of outer count too. Controls with id 0 are not reported.
  for (const auto& c : controls_)
    if (c->spec.id != 0 && (c->inner == f || gtk_widget_is_ancestor(f, c->outer)))
      return c->spec.id;
  return std::nullopt;
}

void GtkWindowImpl::redraw(int id) {
  if (Control* c = find(id)) gtk_widget_queue_draw(c->outer);
}

void GtkWindowImpl::redrawAll() {
  if (!destroyed_) gtk_widget_queue_draw(window_);
}

gboolean GtkWindowImpl::onTimer(gpointer data) {
  auto* t = static_cast<TimerData*>(data);
  // The locked pointer keeps the window alive through the callback, which may destroy it.
  std::shared_ptr<GtkWindowImpl> w = t->window.lock();
  if (!w || w->destroyed_) return G_SOURCE_REMOVE;
  if (w->spec_.events.timer) w->spec_.events.timer(t->id);
  // Keeps the timer repeating until killTimer or destroy removes its source.
  return G_SOURCE_CONTINUE;
}

void GtkWindowImpl::setTimer(int id, std::chrono::milliseconds period) {
  if (destroyed_) return;
  // Setting a timer again replaces it, so an id has at most one running source.
  killTimer(id);
  auto* data = new TimerData{weak_from_this(), id};
  // A period of zero or less becomes 1 ms, since a zero interval would fire without pause. The
  // lambda frees data when the source is removed, so killTimer has nothing to delete.
  timers_[id] = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<int64_t>(period.count(), 1)), onTimer, data,
      [](gpointer d) { delete static_cast<TimerData*>(d); });
}

void GtkWindowImpl::killTimer(int id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  g_source_remove(it->second);
  timers_.erase(it);
}

void GtkWindowImpl::setDefaultId(int id) { defaultId_ = id; }

// The blocker stops the pointer, and enabled_ makes the key, button and list handlers refuse
// input. The controls keep their own enabled state, so they look the same and need no restoring
// afterwards.
void GtkWindowImpl::setWindowEnabled(bool enabled) {
  if (destroyed_ || enabled_ == enabled) return;
  enabled_ = enabled;
  // A button held down at this moment must not send its command when released later.
  for (auto& c : controls_) c->pressed = false;
  if (enabled) {
    gtk_widget_hide(blocker_);
  } else {
    gtk_widget_show(blocker_);
  }
}

bool GtkWindowImpl::windowEnabled() const { return !destroyed_ && enabled_; }

void GtkWindowImpl::show() {
  if (destroyed_) return;
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

// With a close callback the window stays open until the logic calls destroy() itself; without one
// it is destroyed at once.
void GtkWindowImpl::close() {
  if (destroyed_) return;
  if (spec_.events.close) {
    spec_.events.close();
  } else {
    destroy();
  }
}

void GtkWindowImpl::destroy() {
  if (destroyed_) return;
  auto keep = shared_from_this();  // the destroyed event may drop the last owner
  // Owned windows go first, while their owner still exists. ownedBy returns a separate list,
  // needed because each destroy() erases an entry from windows_.
  for (const auto& w : backend_.ownedBy(this)) w->destroy();
  // An owned window's destroyed callback may have destroyed this one already; going on would
  // release everything twice.
  if (destroyed_) return;
  // Set before the teardown, so a call that comes back in during it finds no controls and sends no
  // commands.
  destroyed_ = true;
  for (auto& [id, source] : timers_) g_source_remove(source);
  timers_.clear();
  gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css_));
  g_object_unref(css_);
  css_ = nullptr;
  // Cuts off the close and key handlers before GTK starts taking the widgets down.
  g_signal_handlers_disconnect_by_data(window_, this);
  gtk_widget_destroy(window_);
  window_ = fixed_ = blocker_ = nullptr;
  // Only now can the Controls be freed, because the signal handlers of the widgets destroyed above
  // held pointers to them.
  controls_.clear();
  backend_.forget(this);
  // Comes last, so the callback sees a window fully gone and already dropped by the backend; keep
  // holds the object until this returns.
  if (spec_.events.destroyed) spec_.events.destroyed();
}

Rect GtkWindowImpl::frame() const {
  if (destroyed_) return {};
  int x = 0, y = 0, w = 0, h = 0;
  // GTK answers in its own pixels, so the result is scaled back: a 400 by 300 window at scale 2 is
  // reported as 800 by 600.
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  if (w <= 1 || h <= 1) {  // not laid out yet
    w = logical(spec_.clientWidth);
    h = logical(spec_.clientHeight);
  }
  return {x * scale_, y * scale_, w * scale_, h * scale_};
}

// Drops the command without an error when the window is gone or has no command callback.
void GtkWindowImpl::command(int id, int code) {
  if (!destroyed_ && spec_.events.command) spec_.events.command(id, code);
}

gboolean GtkWindowImpl::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  auto keep = w->shared_from_this();
  // A request can come from the window manager even without a close button or while the window is
  // disabled; both are ignored.
  if (w->spec_.closeBox && w->enabled_) w->close();
  return TRUE;  // the logic decides; GTK never destroys the window itself
}

// Sees each key before the focused widget does. TRUE consumes it, so Tab, Escape and Enter never
// reach an edit, not even a multi-line one; FALSE lets ordinary typing through. A disabled window
// swallows every key.
gboolean GtkWindowImpl::onKey(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  if (!w->enabled_) return TRUE;
  auto keep = w->shared_from_this();
  switch (event->keyval) {
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab:
    case GDK_KEY_KP_Tab: {
      // Shift+Tab usually arrives as its own key value, but can also be a plain Tab with the Shift
      // bit set.
      const bool back = event->keyval == GDK_KEY_ISO_Left_Tab || (event->state & GDK_SHIFT_MASK);
      std::vector<TabCandidate> candidates;
      std::optional<size_t> from;
      const std::optional<int> now = w->focused();
      for (size_t i = 0; i < w->controls_.size(); ++i) {
        const Control& c = *w->controls_[i];
        // One candidate for each control, in the same order, so the index from nextTabStop can be
        // used on controls_ directly.
        candidates.push_back({(c.spec.style & kTabStop) != 0, c.enabled});
        if (now && c.spec.id == *now) from = i;
      }
      if (std::optional<size_t> next = nextTabStop(candidates, from, back))
        gtk_widget_grab_focus(w->controls_[*next]->inner);
      return TRUE;
    }
    case GDK_KEY_Escape:
      w->command(kIdCancel, kClicked);
      return TRUE;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter: {
      const Control* c = w->find(w->defaultId_);
      // A default id with no control still sends its command; a control that exists but is
      // disabled blocks it.
      if (!c || c->enabled) w->command(w->defaultId_, kClicked);
      return TRUE;
    }
    case GDK_KEY_space:
    case GDK_KEY_KP_Space: {
      const std::optional<int> id = w->focused();
      const Control* c = id ? w->find(*id) : nullptr;
      // Outside a button the space goes on to the focused widget, so it can be typed into an edit.
      if (!c || c->spec.kind != ControlClass::Button) return FALSE;
      if (c->enabled) w->command(c->spec.id, kClicked);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

gboolean GtkWindowImpl::onPaint(GtkWidget*, cairo_t* cr, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  cairo_save(cr);
  // Lets the paint callback draw in device pixels: at scale 2 a shape 200 wide covers 100 GTK
  // pixels, which GDK shows on 200 device pixels. The restore below puts the scale back before the
  // children are drawn.
  cairo_scale(cr, 1.0 / w->scale_, 1.0 / w->scale_);
  if (w->spec_.background) {
    const Colour c = *w->spec_.background;
    cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
    cairo_paint(cr);
  }
  if (w->spec_.events.paint) w->spec_.events.paint(cr);
  cairo_restore(cr);
  return FALSE;  // the controls are drawn over it
}

gboolean GtkWindowImpl::onDrawItem(GtkWidget* widget, cairo_t* cr, gpointer control) {
  auto* c = static_cast<Control*>(control);
  GtkWindowImpl* w = c->window;
  // Without a callback nothing is drawn here and the signal carries on.
  if (!w->spec_.events.drawItem) return FALSE;
  DrawItem item;
  item.kind = c->spec.kind;
  item.id = c->spec.id;
  // The rectangle keeps its place in the window, while cr has its origin at the control's corner;
  // hence the clip below starts at 0, 0.
  item.rect = c->spec.rect;
  item.disabled = !c->enabled;
  item.selected = c->pressed && c->enabled;
  item.focus = gtk_widget_has_focus(widget);
  item.text = c->text;
  item.font = c->spec.font;
  cairo_save(cr);
  cairo_scale(cr, 1.0 / w->scale_, 1.0 / w->scale_);
  cairo_rectangle(cr, 0, 0, item.rect.width, item.rect.height);
  cairo_clip(cr);
  item.cr = cr;
  w->spec_.events.drawItem(item);
  cairo_restore(cr);
  return TRUE;
}

gboolean GtkWindowImpl::onPress(GtkWidget* widget, GdkEventButton* event, gpointer control) {
  auto* c = static_cast<Control*>(control);
  // GTK sends double and triple clicks as extra events besides the plain presses. Only the plain
  // ones count, so no click is handled twice.
  if (event->button != GDK_BUTTON_PRIMARY || event->type != GDK_BUTTON_PRESS) return TRUE;
  if (!c->enabled || !c->window->enabled_) return TRUE;
  // A press only arms the button; the command waits for onRelease.
  c->pressed = true;
  gtk_widget_grab_focus(widget);
  gtk_widget_queue_draw(widget);
  return TRUE;
}

gboolean GtkWindowImpl::onRelease(GtkWidget* widget, GdkEventButton* event, gpointer control) {
  auto* c = static_cast<Control*>(control);
  if (event->button != GDK_BUTTON_PRIMARY || !c->pressed) return TRUE;
  // Cleared before the command runs, because the callback may destroy the window and c with it.
  // Nothing touches c afterwards.
  c->pressed = false;
  gtk_widget_queue_draw(widget);
  const int w = gtk_widget_get_allocated_width(widget);
  const int h = gtk_widget_get_allocated_height(widget);
  // GTK delivers the release even when the pointer has left the button, so letting go outside
  // cancels the click. At width 80, x = 79.5 is inside and x = 80 is not.
  const bool inside = event->x >= 0 && event->y >= 0 && event->x < w && event->y < h;
  if (inside && c->enabled && c->window->enabled_) {
    // Holds the window until this handler returns, even if the command destroys it.
    auto keep = c->window->shared_from_this();
    c->window->command(c->spec.id, kClicked);
  }
  return TRUE;
}

// GtkFixed gives each child at least its minimum size, which the theme's
// paddings and scroll bars can make larger than the control's rectangle
// (most of all under GDK_SCALE); every control gets exactly its rectangle.
// A list keeps its own height: the rectangle's is the opened list's.
void GtkWindowImpl::onFixedAllocate(GtkWidget*, GdkRectangle* allocation, gpointer self) {
  auto* w = static_cast<GtkWindowImpl*>(self);
  for (const auto& c : w->controls_) {
    if (!gtk_widget_get_visible(c->outer)) continue;
    GtkAllocation a;
    // Starting from the current allocation preserves the height, which is what a list keeps.
    gtk_widget_get_allocation(c->outer, &a);
    // Child positions count from the enclosing GDK window, not from the fixed, so the fixed's own
    // offset is added.
    a.x = allocation->x + w->logical(c->spec.rect.x);
    a.y = allocation->y + w->logical(c->spec.rect.y);
    // One device pixel at scale 2 divides down to 0, so each side is kept at 1 or more.
    a.width = std::max(1, w->logical(c->spec.rect.width));
    if (c->spec.kind != ControlClass::ComboBox)
      a.height = std::max(1, w->logical(c->spec.rect.height));
    gtk_widget_size_allocate(c->outer, &a);
  }
}

// Buttons draw their own focus mark, so gaining or losing the focus needs a repaint. FALSE lets
// GTK's own focus handling go on.
gboolean GtkWindowImpl::onFocusChange(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_widget_queue_draw(widget);
  return FALSE;
}

void GtkWindowImpl::onComboChanged(GtkComboBox*, gpointer control) {
  auto* c = static_cast<Control*>(control);
  // settingText is up while selectItem and clearItems change the list, so only the user's own
  // choices are reported.
  if (c->settingText || !c->enabled || !c->window->enabled_) return;
  auto keep = c->window->shared_from_this();
  c->window->command(c->spec.id, kSelectionChanged);
}

// Typing stops at the limit, as an edit box with a text limit does; text the
// logic sets is not cut.
void GtkWindowImpl::onInsertText(GtkEditable* editable, gchar* text, gint length, gint* position,
                                 gpointer control) {
  auto* c = static_cast<Control*>(control);
  if (c->limit <= 0 || c->settingText) return;
  const glong have = gtk_entry_get_text_length(GTK_ENTRY(editable));
  const glong adding = g_utf8_strlen(text, length);
  // Text that fits goes on to GTK's default handler untouched.
  if (have + adding <= c->limit) return;
  // Cancels the whole original insertion; the part that fits is inserted separately below.
  g_signal_stop_emission_by_name(editable, "insert-text");
  // With a limit of 10, 8 characters present and 5 pasted, room is 2 and the first two go in. If
  // setText already went past the limit, room is 0.
  const glong room = std::max<glong>(0, c->limit - have);
  if (room == 0) {
    gtk_widget_error_bell(GTK_WIDGET(editable));
    return;
  }
  // Steps by characters, so a multi-byte one is never split; the difference from text is the byte
  // length GTK expects.
  const gchar* end = g_utf8_offset_to_pointer(text, room);
  // The shortened text is known to fit, so this handler is blocked while the nested call inserts
  // it. Passing position on lets the caret end up after the inserted part.
  g_signal_handlers_block_by_func(editable, reinterpret_cast<gpointer>(onInsertText), control);
  gtk_editable_insert_text(editable, text, static_cast<gint>(end - text), position);
  g_signal_handlers_unblock_by_func(editable, reinterpret_cast<gpointer>(onInsertText), control);
}

// ---- backend

GtkBackendImpl::~GtkBackendImpl() {
  {
    std::lock_guard lock(gate_->mu);
    // Closed before the windows go, so closures still queued are dropped rather than run against a
    // backend that is gone.
    gate_->open = false;
  }
  // Walks a copy, because destroy() erases from windows_ through forget(). A window already
  // destroyed along with its owner returns at once.
  for (auto& w : std::vector(windows_)) w->destroy();
  // Cleared last, so another backend can open only after these windows are down.
  backendLive = false;
}

void GtkBackendImpl::forget(GtkWindowImpl* w) {
  std::erase_if(windows_, [&](const std::shared_ptr<GtkWindowImpl>& s) { return s.get() == w; });
}

std::vector<std::shared_ptr<GtkWindowImpl>> GtkBackendImpl::ownedBy(const Window* owner) const {
  std::vector<std::shared_ptr<GtkWindowImpl>> owned;
  for (const auto& w : windows_)
    if (w->owner() == owner) owned.push_back(w);
  return owned;
}

GdkMonitor* primaryMonitor() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return nullptr;
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  // Some displays name no primary monitor; the first one then stands in, and the result is null if
  // there is none at all.
  return m ? m : gdk_display_get_monitor(d, 0);
}

std::optional<int> GtkBackendImpl::systemDpi() {
  GdkScreen* screen = gdk_screen_get_default();
  if (!screen) return std::nullopt;
  double dpi = gdk_screen_get_resolution(screen);
  if (dpi <= 0) dpi = 96;  // unset: GTK's own default
  // GTK's figure is per GTK pixel, so 96 at scale 2 is reported as 192.
  return static_cast<int>(std::lround(dpi * scale_));
}

std::optional<Rect> GtkBackendImpl::workArea() {
  GdkMonitor* m = primaryMonitor();
  if (!m) return std::nullopt;
  GdkRectangle r;
  gdk_monitor_get_workarea(m, &r);
  if (r.width <= 0 || r.height <= 0) return std::nullopt;
  // GDK gives the area in GTK pixels; the caller expects device pixels, like those in WindowSpec.
  return Rect{r.x * scale_, r.y * scale_, r.width * scale_, r.height * scale_};
}

base::Result<std::shared_ptr<Window>> GtkBackendImpl::createWindow(WindowSpec spec) {
  std::optional<Rect> owner;
  if (spec.owner) owner = spec.owner->frame();
  // Decorations are the window manager's, unknown before mapping: the
  // client size stands for the outer size.
  const Rect frame = placeWindow(spec, spec.clientWidth, spec.clientHeight, workArea(), owner);
  // The spec is moved from here, so the frame has to be computed first.
  auto w = std::make_shared<GtkWindowImpl>(*this, std::move(spec), scale_, ++serial_);
  w->build(frame);
  windows_.push_back(w);
  return std::shared_ptr<Window>(w);
}

FolderAnswer GtkBackendImpl::browseFolder(Window* owner, const std::string& title,
                                          const std::string& initialFolder) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      nativeString(title).c_str(), parentOf(owner), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "取消",
      GTK_RESPONSE_CANCEL, "選擇", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_create_folders(chooser, FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  // Without an initial folder GTK picks the starting place itself.
  if (!initialFolder.empty()) gtk_file_chooser_set_filename(chooser, initialFolder.c_str());
  FolderAnswer answer;
  // gtk_dialog_run spins its own loop, so timers and posted closures still run while the dialog is
  // open. Cancelling or closing it leaves answer as constructed.
  if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    gchar* path = gtk_file_chooser_get_filename(chooser);
    if (path) {
      answer = {FolderAnswer::Kind::Chosen, path};
      g_free(path);
    } else {
      // The user accepted, but GTK has no local file name for the choice, which is reported apart
      // from cancelling.
      answer.kind = FolderAnswer::Kind::Unreadable;
    }
  }
  gtk_widget_destroy(dialog);
  return answer;
}

void GtkBackendImpl::messageBox(Window* owner, const std::string& title, const std::string& text,
                                MessageIcon icon) {
  const GtkMessageType type = icon == MessageIcon::Error     ? GTK_MESSAGE_ERROR
                              : icon == MessageIcon::Warning ? GTK_MESSAGE_WARNING
                                                             : GTK_MESSAGE_INFO;
  // Passing the text through "%s" keeps a percent sign in it from being read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parentOf(owner), GTK_DIALOG_MODAL, type,
                                             GTK_BUTTONS_OK, "%s", nativeString(text).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), nativeString(title).c_str());
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

base::Error GtkBackendImpl::run() {
  // Uses up a quit() that came before the loop started; entering gtk_main now would wait for a
  // quit that has already been made.
  if (quitPending_) {
    quitPending_ = false;
    return {};
  }
  gtk_main();
  quitPending_ = false;
  return {};
}

void GtkBackendImpl::quit() {
  // gtk_main_quit needs a running main loop, so an early call is stored for run() instead.
  if (gtk_main_level() > 0) {
    gtk_main_quit();
  } else {
    quitPending_ = true;
  }
}

// Handles the events already waiting and returns without blocking when none are left.
void GtkBackendImpl::pump() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

gboolean GtkBackendImpl::runPosted(gpointer data) {
  auto* p = static_cast<Posted*>(data);
  bool open = false;
  {
    std::lock_guard lock(p->gate->mu);
    open = p->gate->open;
  }
  // Runs after the lock is released: f may destroy the backend, and its destructor takes the same
  // mutex.
  if (open) p->f();
  return G_SOURCE_REMOVE;
}

// GLib lets any thread add a source, and the closure then runs on the thread of the main loop. The
// backend must still exist during this call; after it, the shared gate covers its going away.
// Default priority keeps closures from waiting behind all other events, as plain idle work would.
void GtkBackendImpl::post(std::function<void()> f) {
  auto* p = new Posted{gate_, std::move(f)};
  g_idle_add_full(G_PRIORITY_DEFAULT, runPosted, p,
                  [](gpointer d) { delete static_cast<Posted*>(d); });
}

}  // namespace

base::Result<std::unique_ptr<Backend>> openGtkBackend() {
  static std::once_flag quiet;
  // Has to come before gtk_init_check to take effect. FALSE leaves values already in the
  // environment alone.
  std::call_once(quiet, [] {
    // GTK's accessibility bridge would look for a session bus we may not have.
    g_setenv("NO_AT_BRIDGE", "1", FALSE);
    // Everything is painted with cairo in software: without this GDK probes
    // GLX at start and maps the GL driver (with llvmpipe, all of LLVM:
    // some 50 MiB resident for nothing).
    g_setenv("GDK_GL", "disable", FALSE);
  });
  if (!g_getenv("DISPLAY") && !g_getenv("WAYLAND_DISPLAY")) return ErrNoDisplay;
  if (!gtk_init_check(nullptr, nullptr)) return ErrNoDisplay;
  // Claimed only once GTK is up, so a failed start doesn't leave the flag set and block later
  // attempts.
  if (backendLive.exchange(true)) return base::newError("a window backend is already open");
  int scale = 1;
  // Read once, from the primary monitor, and used for every window of this backend.
  if (GdkMonitor* m = primaryMonitor()) scale = std::max(1, gdk_monitor_get_scale_factor(m));
  return std::unique_ptr<Backend>(std::make_unique<GtkBackendImpl>(scale));
}

// Null for a Window of another implementation as well as for a destroyed one.
GtkWidget* gtkWindowOf(Window& window) {
  auto* w = dynamic_cast<GtkWindowImpl*>(&window);
  return w ? w->toplevel() : nullptr;
}

// Gives the inner widget, the text view rather than its scroller, for example. GTK still owns it,
// and it is good only until the window is destroyed.
GtkWidget* gtkControlOf(Window& window, int id) {
  auto* w = dynamic_cast<GtkWindowImpl*>(&window);
  if (!w) return nullptr;
  const Control* c = w->find(id);
  return c ? c->inner : nullptr;
}

}  // namespace ui
