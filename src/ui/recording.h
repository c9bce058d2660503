// A backend without a display, for tests: it records every window and
// control the logic creates, and lets a test act as the player (click, type,
// pick, keys, close), fire timers, answer the folder dialog, and run the
// paint events on any cairo surface. Navigation and the rules for disabled
// windows and controls are the layer's own (see window.h).
//
// Threads: the logic may drive it from one thread while a test inspects it
// from another; every call is safe from any thread. Events run outside the
// lock, on the thread that caused them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ui/window.h"

namespace ui {

class RecordingBackend;

// One control as the logic left it.
struct ControlRecord {
  ControlSpec spec;  // as created (text: the initial text)
  std::string text;  // current
  bool enabled = true;
  int limit = 0;  // 0: none
  int droppedWidth = 0;
  std::vector<std::string> items;
  int selection = -1;
  int redraws = 0;  // repaints asked for after creation
};

class RecordingWindow : public Window, public std::enable_shared_from_this<RecordingWindow> {
 public:
  RecordingWindow(RecordingBackend& backend, WindowSpec spec, Rect frame);

  // ---- Window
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
  bool destroyed() const override;
  Rect frame() const override;

  // ---- what the logic did
  const WindowSpec& spec() const { return spec_; }
  bool shown() const;
  std::vector<ControlRecord> controls() const;  // in creation order
  std::optional<ControlRecord> control(int id) const;
  // The ids Tab visits now, in order.
  std::vector<int> tabOrder() const;
  std::map<int, std::chrono::milliseconds> timers() const;
  int defaultId() const;
  int redraws() const;  // redrawAll calls

  // ---- the player; each returns false when the input was not taken (window
  // or control disabled or gone, no such control, read-only edit)
  bool click(int id);
  // Replaces an edit box's text as typing would (cut at the limit).
  bool type(int id, std::string_view text);
  bool choose(int id, int index);
  bool pressTab(bool backwards = false);
  bool pressEscape();
  bool pressEnter();
  bool pressSpace();
  bool requestClose();  // the close box
  // Whether timer id is set (its event ran).
  bool fireTimer(int id);

  // ---- painting on any surface, as the backend would
  void paint(cairo_t* cr);
  // The owner-draw request for the control at this creation index, with the
  // selected (held down) state as given; false when it is not owner-drawn.
  bool drawItem(size_t index, cairo_t* cr, bool selected = false);
  bool drawItemById(int id, cairo_t* cr, bool selected = false);

 private:
  ControlRecord* findLocked(int id);
  const ControlRecord* findLocked(int id) const;
  bool acceptsInputLocked() const;
  bool command(int id, int code);

  RecordingBackend& backend_;
  const WindowSpec spec_;
  mutable std::mutex mu;
  std::vector<ControlRecord> controls_;
  std::optional<size_t> focus_;
  std::map<int, std::chrono::milliseconds> timers_;
  int defaultId_ = kIdOk;
  bool enabled_ = true;
  bool shown_ = false;
  bool destroyed_ = false;
  int redraws_ = 0;
  Rect frame_;
};

class RecordingBackend : public Backend {
 public:
  RecordingBackend();
  ~RecordingBackend() override;

  // ---- the screen the logic sees (defaults: 96 dpi, 1920 x 1040 work area)
  void setScreen(std::optional<int> dpi, std::optional<Rect> workArea);
  // The next createWindow fails with err.
  void failNextWindow(base::Error err);
  // Every later addControl with this id fails with err.
  void failControl(int id, base::Error err);
  // Answers the next folder dialogs in order; Cancelled when none is left.
  void answerFolder(FolderAnswer answer);

  // ---- what the logic did
  struct FolderRequest {
    Window* owner = nullptr;
    std::string title;
    std::string initialFolder;
  };
  struct MessageRecord {
    Window* owner = nullptr;
    std::string title;
    std::string text;
    MessageIcon icon = MessageIcon::Error;
  };
  std::vector<FolderRequest> folderRequests() const;
  std::vector<MessageRecord> messages() const;
  std::vector<std::shared_ptr<RecordingWindow>> windows() const;  // destroyed ones too
  // The last window created with this title, if any.
  std::shared_ptr<RecordingWindow> window(std::string_view title) const;
  bool quitRequested() const;

  // Runs at the start of run(), on its thread: the test's script.
  void setDriver(std::function<void()> driver);
  // Runs the posted closures waiting now; how many ran.
  size_t runPosted();
  // Waits until a closure is posted (at most limit), then runs those waiting.
  bool waitPosted(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // ---- Backend
  std::optional<int> systemDpi() override;
  std::optional<Rect> workArea() override;
  base::Result<std::shared_ptr<Window>> createWindow(WindowSpec spec) override;
  FolderAnswer browseFolder(Window* owner, const std::string& title,
                            const std::string& initialFolder) override;
  void messageBox(Window* owner, const std::string& title, const std::string& text,
                  MessageIcon icon) override;
  // The driver, then posted closures until quit(); an error when 30 s pass
  // with nothing posted, so a test that forgot to quit fails instead of hanging.
  base::Error run() override;
  void quit() override;
  void pump() override;
  void post(std::function<void()> f) override;

 private:
  friend class RecordingWindow;
  std::optional<base::Error> controlFailure(int id) const;

  mutable std::mutex mu;
  std::condition_variable posted_;
  std::deque<std::function<void()>> queue_;
  std::optional<int> dpi_ = 96;
  std::optional<Rect> work_ = Rect{0, 0, 1920, 1040};
  base::Error windowFailure_;
  std::map<int, base::Error> controlFailures_;
  std::deque<FolderAnswer> folderAnswers_;
  std::vector<FolderRequest> folderRequests_;
  std::vector<MessageRecord> messages_;
  std::vector<std::shared_ptr<RecordingWindow>> windows_;
  std::function<void()> driver_;
  bool quit_ = false;
};

}  // namespace ui
