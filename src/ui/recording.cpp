/*
 * Keeps windows, controls and timers as plain records in memory, so that interface code can be
 * driven and inspected without a display. The window side has setters that change records and
 * input methods such as click, type and pressTab that first check whether a user could act, then
 * change the record and raise the event. State is read or changed under mu, but events, the driver
 * and posted functions run with it released, so they may call back in. The backend creates the
 * windows, hands out prepared failures and folder answers, and runs posted functions on whichever
 * thread calls run, pump, runPosted or waitPosted.
 */
#include "ui/recording.h"

#include <utility>

#include "base/text.h"
#include "ui/navigation.h"

namespace ui {

namespace {

// Reported by addControl alone; the setters silently ignore a destroyed window.
inline const base::Error ErrWindowGone = base::newError("the window is gone");

// Decides whether a change counts as a redraw and whether drawItem applies; the style flag on an
// edit or combo box has no effect.
bool ownerDrawn(const ControlSpec& spec) {
  return (spec.style & kOwnerDraw) &&
         (spec.kind == ControlClass::Static || spec.kind == ControlClass::Button);
}

// The first `limit` code points of s (all of it for no limit).
std::string cut(std::string_view s, int limit) {
  if (limit <= 0) return std::string(s);
  size_t i = 0;
  // Counts code points but moves i in bytes, so a character is never split: "aéb" with limit 2
  // stops at byte 3 and gives "aé". A failed decode still moves i on and uses up one of the limit.
  for (int n = 0; i < s.size() && n < limit; ++n) {
    uint32_t cp = 0;
    if (!base::nextCodePoint(s, i, cp)) ++i;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

RecordingWindow::RecordingWindow(RecordingBackend& backend, WindowSpec spec, Rect frame)
    : backend_(backend), spec_(std::move(spec)), frame_(frame) {}

// Call with mu held and drop the pointer before releasing it, since addControl may reallocate
// controls_. Id 0 marks a control without an id and is never found; of duplicate ids the first one
// created wins.
ControlRecord* RecordingWindow::findLocked(int id) {
  if (id == 0) return nullptr;
  for (ControlRecord& c : controls_)
    if (c.spec.id == id) return &c;
  return nullptr;
}

const ControlRecord* RecordingWindow::findLocked(int id) const {
  return const_cast<RecordingWindow*>(this)->findLocked(id);
}

// Gate for simulated user input. The setters don't ask it, so code can still update a window that
// is disabled behind a dialog.
bool RecordingWindow::acceptsInputLocked() const { return !destroyed_ && enabled_; }

base::Error RecordingWindow::addControl(const ControlSpec& spec) {
  // A failure planned with failControl is returned before anything is recorded, and is asked for
  // before this window's lock is taken.
  if (std::optional<base::Error> err = backend_.controlFailure(spec.id)) return *err;
  std::lock_guard lock(mu);
  if (destroyed_) return ErrWindowGone;
  ControlRecord c;
  c.spec = spec;
  // spec.text keeps the starting text while c.text follows later changes, so both can be compared.
  c.spec.text = nativeString(spec.text);
  c.text = c.spec.text;
  controls_.push_back(std::move(c));
  return {};
}

// An unknown id is ignored. The limit set by setLimit is not applied here, only to typed text, and
// an owner-drawn control counts a redraw even when the text is the same.
void RecordingWindow::setText(int id, std::string_view text) {
  std::lock_guard lock(mu);
  ControlRecord* c = findLocked(id);
  if (destroyed_ || !c) return;
  c->text = nativeString(text);
  if (ownerDrawn(c->spec)) ++c->redraws;
}

std::string RecordingWindow::text(int id) const {
  std::lock_guard lock(mu);
  const ControlRecord* c = findLocked(id);
  return destroyed_ || !c ? std::string() : c->text;
}

void RecordingWindow::setEnabled(int id, bool enabled) {
  std::lock_guard lock(mu);
  ControlRecord* c = findLocked(id);
  // An unchanged state returns early, so redraws counts real switches only.
  if (destroyed_ || !c || c->enabled == enabled) return;
  c->enabled = enabled;
  if (ownerDrawn(c->spec)) ++c->redraws;
}

bool RecordingWindow::enabled(int id) const {
  std::lock_guard lock(mu);
  const ControlRecord* c = findLocked(id);
  return !destroyed_ && c && c->enabled;
}

void RecordingWindow::setLimit(int id, int characters) {
  std::lock_guard lock(mu);
  if (ControlRecord* c = findLocked(id); !destroyed_ && c) c->limit = characters;
}

void RecordingWindow::setDroppedWidth(int id, int width) {
  std::lock_guard lock(mu);
  if (ControlRecord* c = findLocked(id); !destroyed_ && c) c->droppedWidth = width;
}

void RecordingWindow::clearItems(int id) {
  std::lock_guard lock(mu);
  ControlRecord* c = findLocked(id);
  if (destroyed_ || !c) return;
  c->items.clear();
  c->selection = -1;
  // A combo box's text follows its selection, so both are emptied with the list.
  c->text.clear();
}

void RecordingWindow::addItem(int id, std::string_view text) {
  std::lock_guard lock(mu);
  if (ControlRecord* c = findLocked(id); !destroyed_ && c) c->items.push_back(nativeString(text));
}

// Selection by code: no event is raised, unlike choose. An index outside the list clears the
// selection, so 3 in a list of three gives -1 and an empty text.
void RecordingWindow::selectItem(int id, int index) {
  std::lock_guard lock(mu);
  ControlRecord* c = findLocked(id);
  if (destroyed_ || !c) return;
  const bool valid = index >= 0 && index < static_cast<int>(c->items.size());
  c->selection = valid ? index : -1;
  c->text = valid ? c->items[index] : std::string();
}

int RecordingWindow::selectedItem(int id) const {
  std::lock_guard lock(mu);
  const ControlRecord* c = findLocked(id);
  return destroyed_ || !c ? -1 : c->selection;
}

void RecordingWindow::focus(int id) {
  std::lock_guard lock(mu);
  if (destroyed_) return;
  // focus_ holds an index, not an id; it stays valid because controls are only ever appended.
  for (size_t i = 0; i < controls_.size(); ++i)
    if (id != 0 && controls_[i].spec.id == id) focus_ = i;
}

std::optional<int> RecordingWindow::focused() const {
  std::lock_guard lock(mu);
  if (destroyed_ || !focus_) return std::nullopt;
  // May be 0, as Tab can reach a control that has no id.
  return controls_[*focus_].spec.id;
}

void RecordingWindow::redraw(int id) {
  std::lock_guard lock(mu);
  if (ControlRecord* c = findLocked(id); !destroyed_ && c) ++c->redraws;
}

void RecordingWindow::redrawAll() {
  std::lock_guard lock(mu);
  if (!destroyed_) ++redraws_;
}

// Nothing counts down here: the period is only stored, replacing an earlier one for the same id,
// and the timer fires when fireTimer is called.
void RecordingWindow::setTimer(int id, std::chrono::milliseconds period) {
  std::lock_guard lock(mu);
  if (!destroyed_) timers_[id] = period;
}

void RecordingWindow::killTimer(int id) {
  std::lock_guard lock(mu);
  timers_.erase(id);
}

void RecordingWindow::setDefaultId(int id) {
  std::lock_guard lock(mu);
  defaultId_ = id;
}

void RecordingWindow::setWindowEnabled(bool enabled) {
  std::lock_guard lock(mu);
  if (!destroyed_) enabled_ = enabled;
}

bool RecordingWindow::windowEnabled() const {
  std::lock_guard lock(mu);
  return !destroyed_ && enabled_;
}

void RecordingWindow::show() {
  std::lock_guard lock(mu);
  if (!destroyed_) shown_ = true;
}

// With a close handler the window stays open unless the handler destroys it; without one, closing
// destroys it directly.
void RecordingWindow::close() {
  {
    std::lock_guard lock(mu);
    if (destroyed_) return;
  }
  if (spec_.events.close) {
    spec_.events.close();
  } else {
    destroy();
  }
}

void RecordingWindow::destroy() {
  auto keep = shared_from_this();  // the destroyed event may drop the last owner
  {
    std::lock_guard lock(mu);
    if (destroyed_) return;
  }
  // Owned windows go first, each taking its own owned windows along. The loop walks a copy of the
  // backend's list, with this window's lock released because the destroyed events run inside it.
  for (const auto& w : backend_.windows())
    if (w->spec().owner == this) w->destroy();
  {
    std::lock_guard lock(mu);
    // Checked again because an owned window's destroyed event may already have destroyed this one;
    // the event below must run once only.
    if (destroyed_) return;
    // Set before the event, so a handler that calls destroy again returns at once.
    destroyed_ = true;
    shown_ = false;
    timers_.clear();
    focus_.reset();
  }
  if (spec_.events.destroyed) spec_.events.destroyed();
}

bool RecordingWindow::destroyed() const {
  std::lock_guard lock(mu);
  return destroyed_;
}

Rect RecordingWindow::frame() const {
  std::lock_guard lock(mu);
  return frame_;
}

bool RecordingWindow::shown() const {
  std::lock_guard lock(mu);
  return shown_;
}

std::vector<ControlRecord> RecordingWindow::controls() const {
  std::lock_guard lock(mu);
  return controls_;
}

// Returns a copy, and still answers after destruction, when text() gives only an empty string.
std::optional<ControlRecord> RecordingWindow::control(int id) const {
  std::lock_guard lock(mu);
  const ControlRecord* c = findLocked(id);
  if (!c) return std::nullopt;
  return *c;
}

// Enabled tab stops in creation order, which is the order pressTab walks; where the focus is now
// plays no part.
std::vector<int> RecordingWindow::tabOrder() const {
  std::lock_guard lock(mu);
  std::vector<int> ids;
  for (const ControlRecord& c : controls_)
    if ((c.spec.style & kTabStop) && c.enabled) ids.push_back(c.spec.id);
  return ids;
}

std::map<int, std::chrono::milliseconds> RecordingWindow::timers() const {
  std::lock_guard lock(mu);
  return timers_;
}

int RecordingWindow::defaultId() const {
  std::lock_guard lock(mu);
  return defaultId_;
}

int RecordingWindow::redraws() const {
  std::lock_guard lock(mu);
  return redraws_;
}

// True means the input was accepted, even when no command handler is set. Callers must have
// released mu.
bool RecordingWindow::command(int id, int code) {
  if (spec_.events.command) spec_.events.command(id, code);
  return true;
}

bool RecordingWindow::click(int id) {
  {
    std::lock_guard lock(mu);
    ControlRecord* c = findLocked(id);
    if (!acceptsInputLocked() || !c || c->spec.kind != ControlClass::Button || !c->enabled)
      return false;
    // The focus moves before the event, so the handler already sees the button focused.
    focus_ = static_cast<size_t>(c - controls_.data());
  }
  return command(id, kClicked);
}

// Replaces the whole text rather than appending, cut to the control's limit, and raises no event.
bool RecordingWindow::type(int id, std::string_view text) {
  std::lock_guard lock(mu);
  ControlRecord* c = findLocked(id);
  if (!acceptsInputLocked() || !c || c->spec.kind != ControlClass::Edit || !c->enabled ||
      (c->spec.style & kReadOnly))
    return false;
  c->text = cut(nativeString(text), c->limit);
  focus_ = static_cast<size_t>(c - controls_.data());
  return true;
}

// Picking the entry that is already selected still raises the selection event.
bool RecordingWindow::choose(int id, int index) {
  {
    std::lock_guard lock(mu);
    ControlRecord* c = findLocked(id);
    if (!acceptsInputLocked() || !c || c->spec.kind != ControlClass::ComboBox || !c->enabled ||
        index < 0 || index >= static_cast<int>(c->items.size()))
      return false;
    c->selection = index;
    c->text = c->items[index];
    focus_ = static_cast<size_t>(c - controls_.data());
  }
  return command(id, kSelectionChanged);
}

bool RecordingWindow::pressTab(bool backwards) {
  std::lock_guard lock(mu);
  if (!acceptsInputLocked()) return false;
  // One candidate per control, tab stop or not, so that the index returned by nextTabStop can be
  // used directly in controls_.
  std::vector<TabCandidate> candidates;
  for (const ControlRecord& c : controls_)
    candidates.push_back({(c.spec.style & kTabStop) != 0, c.enabled});
  std::optional<size_t> next = nextTabStop(candidates, focus_, backwards);
  if (!next) return false;
  focus_ = next;
  return true;
}

bool RecordingWindow::pressEscape() {
  {
    std::lock_guard lock(mu);
    if (!acceptsInputLocked()) return false;
  }
  // Sent whether or not a control with this id exists.
  return command(kIdCancel, kClicked);
}

bool RecordingWindow::pressEnter() {
  int id = 0;
  {
    std::lock_guard lock(mu);
    if (!acceptsInputLocked()) return false;
    id = defaultId_;
    // A disabled default button swallows the key, but a default id that matches no control is
    // still sent.
    if (const ControlRecord* c = findLocked(id); c && !c->enabled) return false;
  }
  return command(id, kClicked);
}

bool RecordingWindow::pressSpace() {
  int id = 0;
  {
    std::lock_guard lock(mu);
    if (!acceptsInputLocked() || !focus_) return false;
    const ControlRecord& c = controls_[*focus_];
    // The focus can rest on a button that was disabled afterwards, so its state is checked again
    // here.
    if (c.spec.kind != ControlClass::Button || !c.enabled) return false;
    id = c.spec.id;
  }
  return command(id, kClicked);
}

// The user's way to close: refused on a disabled window or one without a close box, neither of
// which close() looks at.
bool RecordingWindow::requestClose() {
  {
    std::lock_guard lock(mu);
    if (!acceptsInputLocked() || !spec_.closeBox) return false;
  }
  close();
  return true;
}

bool RecordingWindow::fireTimer(int id) {
  {
    std::lock_guard lock(mu);
    // Only destruction or a missing timer stops it; a disabled window still gets its timer events.
    if (destroyed_ || !timers_.count(id)) return false;
  }
  if (spec_.events.timer) spec_.events.timer(id);
  return true;
}

void RecordingWindow::paint(cairo_t* cr) {
  {
    std::lock_guard lock(mu);
    if (destroyed_) return;
  }
  // Saved and restored so that the handler's changes to the cairo state don't reach the caller.
  cairo_save(cr);
  if (spec_.background) {
    const Colour c = *spec_.background;
    // Cairo takes channels from 0 to 1: 255 becomes 1.0 and 51 becomes 0.2.
    cairo_set_source_rgb(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0);
    cairo_paint(cr);
  }
  if (spec_.events.paint) spec_.events.paint(cr);
  cairo_restore(cr);
}

// Takes an index so that controls without an id can be drawn too. The item is filled from the
// record under the lock, and the handler then works on that copy.
bool RecordingWindow::drawItem(size_t index, cairo_t* cr, bool selected) {
  DrawItem item;
  {
    std::lock_guard lock(mu);
    if (destroyed_ || index >= controls_.size() || !ownerDrawn(controls_[index].spec)) return false;
    const ControlRecord& c = controls_[index];
    item.kind = c.spec.kind;
    item.id = c.spec.id;
    item.rect = c.spec.rect;
    item.disabled = !c.enabled;
    item.selected = selected && c.spec.kind == ControlClass::Button;
    item.focus = focus_ == index;
    item.text = c.text;
    item.font = c.spec.font;
  }
  cairo_save(cr);
  // The handler draws from the control's own corner: for a rectangle at 20, 30 of 100 x 40, its 0,
  // 0 lands on 20, 30 and whatever passes 100 x 40 is clipped. item.rect itself stays in window
  // coordinates.
  cairo_translate(cr, item.rect.x, item.rect.y);
  cairo_rectangle(cr, 0, 0, item.rect.width, item.rect.height);
  cairo_clip(cr);
  item.cr = cr;
  if (spec_.events.drawItem) spec_.events.drawItem(item);
  cairo_restore(cr);
  return true;
}

bool RecordingWindow::drawItemById(int id, cairo_t* cr, bool selected) {
  std::optional<size_t> index;
  {
    std::lock_guard lock(mu);
    if (const ControlRecord* c = findLocked(id)) index = static_cast<size_t>(c - controls_.data());
  }
  // drawItem takes the lock itself, so it is called only after the lookup has released it.
  return index && drawItem(*index, cr, selected);
}

RecordingBackend::RecordingBackend() = default;
RecordingBackend::~RecordingBackend() = default;

// Affects windows created later; frames already computed stay as they are.
void RecordingBackend::setScreen(std::optional<int> dpi, std::optional<Rect> workArea) {
  std::lock_guard lock(mu);
  dpi_ = dpi;
  work_ = workArea;
}

// Used up by the next createWindow, whereas a failure set with failControl stays for every later
// control with that id.
void RecordingBackend::failNextWindow(base::Error err) {
  std::lock_guard lock(mu);
  windowFailure_ = std::move(err);
}

void RecordingBackend::failControl(int id, base::Error err) {
  std::lock_guard lock(mu);
  controlFailures_[id] = std::move(err);
}

void RecordingBackend::answerFolder(FolderAnswer answer) {
  std::lock_guard lock(mu);
  folderAnswers_.push_back(std::move(answer));
}

std::optional<base::Error> RecordingBackend::controlFailure(int id) const {
  std::lock_guard lock(mu);
  auto it = controlFailures_.find(id);
  if (it == controlFailures_.end()) return std::nullopt;
  return it->second;
}

std::vector<RecordingBackend::FolderRequest> RecordingBackend::folderRequests() const {
  std::lock_guard lock(mu);
  return folderRequests_;
}

std::vector<RecordingBackend::MessageRecord> RecordingBackend::messages() const {
  std::lock_guard lock(mu);
  return messages_;
}

std::vector<std::shared_ptr<RecordingWindow>> RecordingBackend::windows() const {
  std::lock_guard lock(mu);
  return windows_;
}

std::shared_ptr<RecordingWindow> RecordingBackend::window(std::string_view title) const {
  std::lock_guard lock(mu);
  // Newest first, so a title that was opened again finds the latest window, even if that one is
  // destroyed.
  for (auto it = windows_.rbegin(); it != windows_.rend(); ++it)
    if ((*it)->spec().title == title) return *it;
  return nullptr;
}

bool RecordingBackend::quitRequested() const {
  std::lock_guard lock(mu);
  return quit_;
}

void RecordingBackend::setDriver(std::function<void()> driver) {
  std::lock_guard lock(mu);
  driver_ = std::move(driver);
}

size_t RecordingBackend::runPosted() {
  std::deque<std::function<void()>> ready;
  {
    std::lock_guard lock(mu);
    // Takes the whole queue in one go: functions posted while these run wait for the next round,
    // so a function that posts itself again cannot keep this call from returning.
    ready.swap(queue_);
  }
  for (auto& f : ready) f();
  return ready.size();
}

bool RecordingBackend::waitPosted(std::chrono::milliseconds limit) {
  {
    std::unique_lock lock(mu);
    // False when the limit passes with nothing posted; otherwise the functions run on the calling
    // thread.
    if (!posted_.wait_for(lock, limit, [&] { return !queue_.empty(); })) return false;
  }
  runPosted();
  return true;
}

std::optional<int> RecordingBackend::systemDpi() {
  std::lock_guard lock(mu);
  return dpi_;
}

std::optional<Rect> RecordingBackend::workArea() {
  std::lock_guard lock(mu);
  return work_;
}

base::Result<std::shared_ptr<Window>> RecordingBackend::createWindow(WindowSpec spec) {
  std::optional<Rect> owner;
  // Asked before the backend's lock is taken, because frame() locks the owner window.
  if (spec.owner) owner = spec.owner->frame();
  std::lock_guard lock(mu);
  // The exchange clears the planned failure, so the following attempt succeeds.
  if (windowFailure_) return std::exchange(windowFailure_, base::Error());
  // No decorations here: the outer size is the client size.
  const Rect frame = placeWindow(spec, spec.clientWidth, spec.clientHeight, work_, owner);
  auto w = std::make_shared<RecordingWindow>(*this, std::move(spec), frame);
  // The backend keeps its own reference and doesn't drop it on destruction, so a closed window can
  // still be inspected.
  windows_.push_back(w);
  return std::shared_ptr<Window>(w);
}

FolderAnswer RecordingBackend::browseFolder(Window* owner, const std::string& title,
                                            const std::string& initialFolder) {
  std::lock_guard lock(mu);
  folderRequests_.push_back({owner, title, initialFolder});
  // Never waits for a user: answers are given in the order they were queued, and with none left a
  // default one is returned.
  if (folderAnswers_.empty()) return {};
  FolderAnswer a = std::move(folderAnswers_.front());
  folderAnswers_.pop_front();
  return a;
}

void RecordingBackend::messageBox(Window* owner, const std::string& title, const std::string& text,
                                  MessageIcon icon) {
  std::lock_guard lock(mu);
  messages_.push_back({owner, title, text, icon});
}

base::Error RecordingBackend::run() {
  std::function<void()> driver;
  {
    std::lock_guard lock(mu);
    // Copied so that the driver runs without the lock and may post, quit or create windows.
    driver = driver_;
  }
  if (driver) driver();
  for (;;) {
    {
      std::unique_lock lock(mu);
      // A quit that comes before this point ends the loop without running what is queued; one that
      // arrives during the wait below lets the queued functions run one more round.
      if (quit_) return {};
      // The limit turns a test that forgot to quit into an error instead of a hang; it starts anew
      // after each round of posted functions.
      if (!posted_.wait_for(lock, std::chrono::seconds(30),
                            [&] { return quit_ || !queue_.empty(); }))
        return base::newError("recording backend: nothing posted for 30 s and no quit");
      if (queue_.empty()) return {};
    }
    runPosted();
  }
}

void RecordingBackend::quit() {
  std::lock_guard lock(mu);
  quit_ = true;
  posted_.notify_all();
}

// One round only, and it returns at once when nothing is queued.
void RecordingBackend::pump() { runPosted(); }

// Wakes both run and waitPosted, so a worker thread can hand its result to the thread waiting
// there.
void RecordingBackend::post(std::function<void()> f) {
  std::lock_guard lock(mu);
  queue_.push_back(std::move(f));
  posted_.notify_all();
}

}  // namespace ui
