/*
 * Shows the launcher's main window and keeps it in step with duskgate::launcher. runNativeWindow
 * claims the process's one window slot, then builds the window and runs its event loop on a
 * dedicated thread. A timer calls refresh, which stores the launcher's state in snapshot and
 * pushes it into the controls; clicks reach command, which decides from that snapshot and calls
 * the launcher. Sign-in and the wait for a link's handler run on workers, which post their outcome
 * back so that controls change on the window's thread. Teardown cancels, destroys the window and
 * joins the workers before the backend goes.
 */
#include "ui/native_window.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>

#include "base/text.h"
#include "duskgate179/front_ends.h"
#include "duskgate179/session/realm_api.h"
#include "duskgate179/session/sign_in.h"
#include "net/url.h"
#include "platform/desktop_open.h"
#include "platform/process_wait.h"
#include "ui/gtk_backend.h"
#include "ui/progress_window.h"
#include "ui/registration_window.h"
#include "ui/theme.h"

namespace ui {

namespace {

using duskgate::launcherPage;
using duskgate::releaseWorkMode;

// The result line's texts.
constexpr std::string_view kRouteSaved = "下載線路已儲存。";
constexpr std::string_view kRootConfirmed = "安裝目錄已確認，正在準備下載。";
constexpr std::string_view kPausing = "正在暫停下載，已完成的資料會保留。";
constexpr std::string_view kAccountCleared = "已清除帳號記錄。";
constexpr std::string_view kShortCredentials = "帳號和密碼至少各 3 個字元。";
constexpr std::string_view kSigningIn = "正在登入並啟動遊戲，請稍候…";
constexpr std::string_view kSignInDone = "登入請求已完成。";
constexpr std::string_view kFolderUnreadable = "無法讀取所選資料夾，請選擇有效的資料夾。";
constexpr std::string_view kRootUnchanged = "安裝目錄未更改。";
constexpr std::string_view kRootToConfirm = "請檢查安裝目錄，再按下「確認安裝」開始下載。";
constexpr std::string_view kBadLink = "此連結未正確設定。";
constexpr std::string_view kLinkFailed = "無法開啟連結，請檢查預設瀏覽器設定。";
constexpr std::string_view kGameRunning = "遊戲執行中，關閉遊戲後可關閉登入器。";
constexpr std::string_view kFolderTitle = "選擇遊戲安裝位置（將在其下建立「Veyrholm-QJ版」資料夾）";

// The none kind gives a control no font at all; the progress bar uses it because it has no text.
enum class FontKind : uint8_t { none, body, small, heading, logo, action };

// One row of the layout table. Positions and sizes are in the unscaled 1100 by 700 layout; control
// multiplies them by the form's scale. Rows with id 0 are fixed captions that are never addressed
// again.
struct ControlRow {
  ControlClass kind;
  int id;
  std::string_view text;
  double x, y, w, h;
  unsigned style;
  FontKind font;
};

constexpr ControlClass S = ControlClass::Static;
constexpr ControlClass E = ControlClass::Edit;
constexpr ControlClass B = ControlClass::Button;

// In creation order, which is the tab order. The account box's text is the
// page's recent account, filled in by build.
constexpr ControlRow kControls[] = {
    {S, 0, "VH-QJ", 28, 20, 540, 53, 0, FontKind::logo},
    {S, kIdSubtitle, "V e y r h o l m  ·  Q J 測 試 區  ·  遊 戲 登 入 器", 30, 84, 580, 25, 0,
     FontKind::body},
    {S, kIdVersion, "正在檢查版本…", 730, 51, 338, 25, 0, FontKind::small},
    {S, kIdStatus, "準備中", 730, 83, 338, 25, 0, FontKind::body},
    {S, 0, "客戶端更新", 52, 157, 570, 30, 0, FontKind::heading},
    {S, 0, "帳號登入", 724, 157, 318, 30, 0, FontKind::heading},
    {S, 0, "遊戲安裝目錄", 48, 207, 560, 22, 0, FontKind::small},
    {E, kIdInstallRoot, "", 56, 243, 462, 26, kReadOnly | kAutoHScroll | kTabStop, FontKind::body},
    {B, kIdBrowse, "瀏覽…", 536, 234, 110, 44, kTabStop, FontKind::body},
    {S, 0, "下載線路", 48, 299, 560, 22, 0, FontKind::small},
    {ControlClass::ComboBox, kIdRoutes, "", 48, 327, 598, 200, kDropDownList | kVScroll | kTabStop,
     FontKind::body},
    {S, kIdBar, "", 48, 378, 598, 7, 0, FontKind::none},
    {S, kIdProgress, "正在取得客戶端狀態…", 48, 397, 598, 39, 0, FontKind::small},
    {B, kIdPause, "暫停下載", 48, 447, 190, 40, kTabStop, FontKind::body},
    {B, kIdRepair, "修復 / 校驗", 252, 447, 190, 40, kTabStop, FontKind::body},
    {B, kIdCheck, "檢查更新", 456, 447, 190, 40, kTabStop, FontKind::body},
    {S, 0, "公告", 52, 513, 560, 26, 0, FontKind::heading},
    {E, kIdNotice, "正在取得公告…", 56, 553, 580, 52,
     kMultiLine | kReadOnly | kAutoVScroll | kVScroll, FontKind::small},
    {S, 0, "帳號", 720, 207, 326, 22, 0, FontKind::small},
    {E, kIdAccount, "", 730, 243, 302, 26, kAutoHScroll | kTabStop, FontKind::body},
    {S, 0, "密碼", 720, 299, 326, 22, 0, FontKind::small},
    {E, kIdPassword, "", 730, 335, 302, 26, kPassword | kAutoHScroll | kTabStop, FontKind::body},
    {B, kIdClearAccount, "清除帳號記錄", 720, 386, 158, 36, kTabStop, FontKind::small},
    {B, kIdLogin, "登入並啟動", 720, 490, 326, 54, kTabStop, FontKind::action},
    {S, kIdResult, "登入結果將在此顯示。", 720, 560, 326, 54, 0, FontKind::small},
    {S, 0, "下載完成後自動校驗遊戲檔案", 28, 660, 540, 24, 0, FontKind::small},
    {B, kIdRegister, "註冊帳號", 782, 651, 128, 34, kTabStop, FontKind::body},
    {B, kIdWebsite, "官方網站", 924, 651, 146, 34, kTabStop, FontKind::body},
};

constexpr int kCredentialLimit = 128;

// At most one window per process, claimed for the whole of runNativeWindow.
std::mutex liveMu;
// Guarded by liveMu. The flag carries the claim while the window is open, so the mutex is held
// just for the moments of claiming and releasing, and a second caller is refused at once instead
// of blocking.
bool liveClaimed = false;

std::optional<Font> fontOf(const nativeForm& form, FontKind kind) {
  switch (kind) {
    case FontKind::none:
      return std::nullopt;
    case FontKind::body:
      return form.font(15, 400);
    case FontKind::small:
      return form.font(12, 400);
    case FontKind::heading:
      return form.font(17, 600);
    case FontKind::logo:
      return form.font(42, 700);
    case FontKind::action:
      return form.font(21, 700);
  }
  return std::nullopt;
}

// The first match wins, so a running game hides the other states and an unconfirmed directory
// hides any release work. With InstallConfirmed, Busy and Ready all true the text is the busy one,
// because an earlier check's result may be about to change.
std::string statusText(const launcherPage& page) {
  if (page.Running) return "遊戲執行中";
  if (!page.InstallConfirmed) return "等待確認安裝目錄";
  if (page.Release.Busy) return "正在處理客戶端…";
  if (page.Release.Ready) return "客戶端校驗成功";
  return "等待更新";
}

// A finished release fills the bar even when no percentage is known. While work is under way the
// percentage counts, cut to 0 to 100: 130 gives 100, -5 gives 0, and an unknown percentage gives
// 0. Ready together with Busy follows the percentage.
int barValue(const launcherPage& page) {
  const duskgate::releaseView& r = page.Release;
  if (r.Ready && !r.Busy) return 100;
  if (!r.ProgressKnown) return 0;
  return static_cast<int>(std::clamp<int64_t>(r.ProgressPercent, 0, 100));
}

// Returns a copy made while l.mu is held, so the caller can compare and show the text without the
// lock.
std::string gameFailure(duskgate::launcher& l) {
  std::lock_guard lock(l.mu);
  return l.gameFailure213;
}

// The readable message is prefixed with the failed step, and the cause stays attached for callers
// that look for it.
base::Error startFailure(std::string_view what, const base::Error& cause) {
  return base::withCause(fmt::format("{}: {}", what, cause.message()), cause);
}

base::Result<std::shared_ptr<Backend>> openGtk() {
  auto b = openGtkBackend();
  if (!b) return b.error();
  return std::shared_ptr<Backend>(std::move(*b));
}

// Fills in just what the caller left unset, so a test can replace one hook and keep the rest.
NativeSetup withDefaults(NativeSetup setup) {
  if (!setup.open) setup.open = openGtk;
  if (!setup.openLink) {
    setup.openLink = [](const std::string& link) {
      return platform::startDesktopOpen(link, platform::processEnvironment());
    };
  }
  if (!setup.acknowledge) setup.acknowledge = duskgate::acknowledgeUpdate210;
  if (setup.updateStage.empty()) setup.updateStage = duskgate::updateAck210;
  return setup;
}

// The event handlers hold gui by reference, so gui must outlive the window; its destructor
// destroys the window first. The 1100 by 700 client size is the same layout size that nativeScale
// fits into the work area.
WindowSpec mainWindowSpec(nativeGUI& gui) {
  WindowSpec spec;
  spec.title = std::string(kMainTitle);
  spec.clientWidth = px(gui.scale, 1100);
  spec.clientHeight = px(gui.scale, 700);
  spec.placement = Placement::CentreInWorkArea;
  spec.minimizeBox = true;
  spec.background = kThemeBackground;
  spec.controlText = kThemeText;
  spec.controlBackground = kThemeField;
  WindowEvents& ev = spec.events;
  ev.command = [&gui](int id, int code) { gui.command(id, code); };
  ev.close = [&gui] { gui.closeRequested(); };
  // This is what ends backend->run(): closeRequested and a cancelled refresh merely destroy the
  // window, and the loop stops as a consequence.
  ev.destroyed = [&gui] { gui.backend->quit(); };
  ev.timer = [&gui](int) {
    gui.retired.clear();
    gui.refresh();
  };
  ev.paint = [&gui](cairo_t* cr) { themeScene208(cr, gui.scale); };
  // Paints from the snapshot of the last refresh, so the drawing agrees with the texts and button
  // states applied then.
  ev.drawItem = [&gui](const DrawItem& item) {
    drawThemeItem208(&item, ThemeTarget{true, gui.scale, gui.snapshot.Release.Ready});
  };
  return spec;
}

// Steps 5 to 14 of the start, on the window's thread. The backend outlives
// the window: workers post to it until nativeGUI has joined them.
base::Error runOnGuiThread(duskgate::launcher& l, NativeSetup setup) {
  // Declared before gui on purpose: locals are destroyed in reverse order, so on every return path
  // gui's destructor joins the workers while the backend still exists.
  auto backend = setup.open();
  if (!backend) return startFailure("無法建立登入器視窗", backend.error());
  nativeGUI gui;
  gui.l = &l;
  gui.backend = backend->get();
  gui.setup = std::move(setup);
  // A context derived from the launcher's. Closing the window cancels this one and the work
  // started from it, while l.ctx stays live for awaitGameEnd; cancelling l.ctx also ends this one.
  gui.ctx = l.ctx.withCancel();
  gui.cancel = [c = gui.ctx] { c.cancel(); };
  // One slot is enough for sign-in, since actionPending admits one at a time. The queue is shared
  // so that a worker holds its own reference to it.
  gui.results = std::make_shared<base::BoundedQueue<std::string>>(1);
  gui.scale = nativeScale(gui.backend->systemDpi(), gui.backend->workArea());

  auto window = gui.backend->createWindow(mainWindowSpec(gui));
  if (!window) return startFailure("無法建立登入器視窗", window.error());
  gui.window = *window;
  loadTheme208();
  gui.build();
  // build carries on past a control that could not be made, so the failure is picked up here,
  // before the window is shown.
  if (gui.controlError) return gui.controlError;

  // Runs before show, so the window first appears with the launcher's real state in place of the
  // table's placeholder texts.
  gui.refresh();
  gui.window->setTimer(kRefreshTimer, kRefreshPeriod);
  gui.window->show();
  // Acknowledged after the window is built and shown: a start that fails earlier returns without
  // acknowledging the stage. A failed acknowledgement ends the start too.
  if (!gui.setup.updateStage.empty()) {
    if (base::Error err = gui.setup.acknowledge(gui.setup.updateStage)) return err;
  }
  gui.window->focus(kIdAccount);
  if (gui.setup.shown) gui.setup.shown(gui);
  if (base::Error err = gui.backend->run()) return startFailure("登入器訊息循環失敗", err);
  return {};
}

}  // namespace

// Takes the scale from the DPI, then shrinks it until the layout fits the work area with 48 pixels
// spare across and 64 down. At 144 DPI on a 1920 by 1040 area the candidates are 1.5, 1872/1100 =
// 1.70 and 976/700 = 1.39, so 1.39 wins. A missing DPI or one outside 96 to 288 counts as scale 1.
// The floor of 0.4 is applied last, so on a tiny area the window may be larger than the area.
double nativeScale(std::optional<int> dpi, std::optional<Rect> workArea) {
  double scale = 1;
  if (dpi && *dpi >= 96 && *dpi <= 288) scale = *dpi / 96.0;
  const Rect work = workArea.value_or(Rect{0, 0, 1280, 900});
  scale = std::min({scale, (work.width - 48) / 1100.0, (work.height - 64) / 700.0});
  return std::max(scale, 0.4);
}

// Condenses the list into one string that refreshRoutes can compare. The separators keep field
// borders apart, so value "ab" with label "c" differs from "a" with "bc". Selected is included, so
// a change of the chosen route alone also rebuilds the list.
std::string routeListSignature(const std::vector<duskgate::downloadOption>& options) {
  std::string sig;
  for (const duskgate::downloadOption& o : options) {
    sig += o.Value + '\x1f' + o.Label + '\x1f' + (o.Selected ? "true" : "false") + '\x1e';
  }
  return sig;
}

// Gives the first obstacle as the button's label, in the order the user has to clear them. The
// enabled case needs the same conditions that submit checks; change both together. Example: Ready
// and Login true but Admission false gives the "not yet open" label, disabled.
ButtonState nativeLoginAction(const launcherPage& page, bool pending) {
  const duskgate::releaseView& r = page.Release;
  if (pending) return {"正在處理…", false};
  if (page.Running) return {"遊戲執行中", false};
  if (!page.InstallConfirmed) return {"請先確認安裝目錄", false};
  if (r.Busy) return {"等待客戶端更新", false};
  if (!r.Ready) return {"請先完成客戶端校驗", false};
  if (r.Login && r.Admission) return {"登入並啟動", true};
  return {"尚未開放登入", false};
}

// One button serves three actions, and the labels here must match the branches of kIdPause in
// command: confirm the directory, pause, or start the update. After a pause, once Busy drops,
// pauseRequested alone enables the resume label even if PreDownload is false.
ButtonState nativePauseAction(const launcherPage& page, bool pending, bool pauseRequested) {
  const duskgate::releaseView& r = page.Release;
  const bool free = !pending && !page.Running;
  if (!page.InstallConfirmed) return {"確認安裝", free};
  if (pauseRequested && r.Busy) return {"正在暫停…", false};
  if (r.Busy) return {"暫停下載", free};
  if (r.Ready) return {"已就緒", false};
  return {"繼續下載", (r.PreDownload || pauseRequested) && free};
}

// ---- nativeForm ---------------------------------------------------------------

Font nativeForm::font(int size, int weight) const {
  return Font{"Microsoft YaHei UI", px(scale, size), weight};
}

void nativeForm::control(ControlClass kind, std::string_view initial, int id, double x, double y,
                         double w, double h, unsigned style, std::optional<Font> f) {
  // Captions and buttons are painted by the theme through drawItem; edit boxes and the route list
  // are left to the backend's own drawing.
  if (kind == ControlClass::Static || kind == ControlClass::Button) style |= kOwnerDraw;
  const Rect rect{px(scale, x), px(scale, y), px(scale, w), px(scale, h)};
  ControlSpec spec{kind, id, std::string(initial), rect, style, std::move(f)};
  if (base::Error err = window->addControl(spec)) {
    // Keeps the first failure, since later ones may just follow from it.
    if (!controlError)
      controlError =
          base::withCause(fmt::format("無法建立登入器控制項 {}: {}", id, err.message()), err);
    return;
  }
  // Seeds the cache that text compares against, so a first refresh with the same words sends
  // nothing to the window.
  if (id != 0) texts[id] = nativeString(initial);
}

// Writes a display text, skipping the window when nothing changed; refresh calls this for the same
// ids on every tick. The cache knows nothing of what the user types, so the account and password
// boxes are read with input and emptied with clearInput instead.
void nativeForm::text(int id, std::string_view value) {
  std::string clean;
  // NUL bytes are dropped because a C string, which GTK takes, would end at the first one.
  for (char c : value)
    if (c != '\0') clean += c;
  auto it = texts.find(id);
  if (it != texts.end() && it->second == clean) return;
  texts[id] = clean;
  window->setText(id, clean);
}

std::string nativeForm::input(int id) const { return window->text(id); }

void nativeForm::clearInput(int id) { window->setText(id, ""); }

// ---- nativeGUI ----------------------------------------------------------------

nativeGUI::~nativeGUI() {
  // Cancelling comes first so that workers waiting on ctx can finish; otherwise the join below
  // could last as long as a sign-in or a link handler does. The registration is released after the
  // join, when no worker can still be using it.
  if (cancel) cancel();
  if (registration && registration->form.window) registration->form.window->destroy();
  if (window) window->destroy();
  workers_.clear();  // joins
  registration.reset();
  retired.clear();
}

void nativeGUI::startWorker(std::function<void()> body) {
  // Erasing a jthread joins it. The flag is set as the thread's last step, so this join does not
  // hold up the window's thread for any real work.
  std::erase_if(workers_, [](const Worker& w) { return w.finished->load(); });
  auto finished = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back({finished, std::jthread([finished, body = std::move(body)] {
                        body();
                        finished->store(true);
                      })});
}

void nativeGUI::build() {
  // Held for the whole loop, because the account row's initial text is a view into this page's
  // string.
  const launcherPage page = l->uiSnapshot();
  for (const ControlRow& row : kControls) {
    std::string_view initial = row.id == kIdAccount ? page.RecentAccount : row.text;
    control(row.kind, initial, row.id, row.x, row.y, row.w, row.h, row.style,
            fontOf(*this, row.font));
    if (row.id == kIdRoutes) window->setDroppedWidth(kIdRoutes, px(scale, 598));
    if (row.id == kIdAccount || row.id == kIdPassword) window->setLimit(row.id, kCredentialLimit);
  }
}

// Brings the window in line with the launcher. It runs on each timer tick and after actions, and
// must be harmless when called repeatedly or after the window is destroyed.
void nativeGUI::refresh() {
  if (!window || window->destroyed()) return;
  // A cancelled context is noticed here, by polling: the window closes on the next refresh, and
  // its destroyed event then ends the event loop.
  if (ctx.done()) {
    if (registration && registration->form.window) registration->form.window->destroy();
    window->destroy();
    return;
  }
  launcherPage page = l->uiSnapshot();
  // Shown once per failure: a text that stays would hide every later reply.
  const std::string failure = gameFailure(*l);
  if (!failure.empty() && failure != shownGameFailure) text(kIdResult, failure);
  // Stored even when empty, so that the same failure text appearing again after a clear counts as
  // new.
  shownGameFailure = failure;
  // Set before the controls are touched, since command, submit and the painting read this copy
  // until the next refresh.
  snapshot = page;

  refreshTexts(page);
  const int bar = barValue(page);
  // The last drawn value lives in the theme, so the bar is repainted just when the number moves.
  if (bar != themeProgress208()) {
    setThemeProgress208(bar);
    window->redraw(kIdBar);
  }
  refreshRoutes(page);
  refreshEnabling(page);
}

void nativeGUI::refreshTexts(const launcherPage& page) {
  const duskgate::releaseView& r = page.Release;
  text(kIdInstallRoot, page.InstallRoot);
  text(kIdVersion, r.Version.empty() ? std::string("正在檢查版本…") : "版本  " + r.Version);
  text(kIdStatus, statusText(page));
  // Progress is preferred, then Message, then a placeholder. With ProgressKnown, percentage 42 and
  // Progress "data" the line reads "42% · data"; a finished release shows its text without a
  // percentage.
  std::string progress = !r.Progress.empty()  ? r.Progress
                         : !r.Message.empty() ? r.Message
                                              : std::string("正在取得客戶端狀態…");
  if (r.Ready && !r.Busy) {
    // A finished release settles any earlier pause. This must happen before refreshEnabling, which
    // reads the flag for the pause button.
    pauseRequested = false;
  } else if (r.ProgressKnown && !r.Progress.empty()) {
    progress = fmt::format("{}% · {}", r.ProgressPercent, r.Progress);
  }
  text(kIdProgress, progress);
  text(kIdNotice, r.Notice.empty() ? std::string("暫無公告。") : r.Notice);
}

void nativeGUI::refreshRoutes(const launcherPage& page) {
  std::string sig = routeListSignature(page.DownloadOptions);
  // An unchanged list is left alone, so ticks do not refill the box or undo what the user has
  // picked in it.
  if (sig == optionSignature) return;
  optionSignature = std::move(sig);
  // Kept in the same order as the box's items, because command uses the selected index to look up
  // the route here.
  options = page.DownloadOptions;
  window->clearItems(kIdRoutes);
  for (const duskgate::downloadOption& o : options) window->addItem(kIdRoutes, o.Label);
  if (options.empty()) return;
  // Without a selected option the first is shown; if several are marked, the last one wins.
  int selected = 0;
  for (size_t i = 0; i < options.size(); ++i)
    if (options[i].Selected) selected = static_cast<int>(i);
  window->selectItem(kIdRoutes, selected);
}

void nativeGUI::refreshEnabling(const launcherPage& page) {
  const duskgate::releaseView& r = page.Release;
  const bool free = !page.Running && !actionPending;
  const bool confirmed = page.InstallConfirmed;
  // With fewer than two routes there is nothing to choose.
  window->setEnabled(kIdRoutes, page.DownloadOptions.size() >= 2 && !r.Busy && free);
  window->setEnabled(kIdBrowse, free && !browsing);
  window->setEnabled(kIdRepair, confirmed && !r.Busy && r.PreDownload && free);
  window->setEnabled(kIdCheck, confirmed && !r.Busy && free);
  window->setEnabled(kIdRegister, free);
  window->setEnabled(kIdAccount, free);
  window->setEnabled(kIdPassword, free);
  window->setEnabled(kIdClearAccount, !page.RecentAccount.empty() && free);
  window->setEnabled(kIdWebsite, !page.Website.empty());
  // Label and enabled state come from one decision, so a button cannot show one action and allow
  // another.
  for (auto [id, state] :
       {std::pair{kIdPause, nativePauseAction(page, actionPending, pauseRequested)},
        std::pair{kIdLogin, nativeLoginAction(page, actionPending)}}) {
    text(id, state.text);
    window->setEnabled(id, state.enabled);
  }
}

void nativeGUI::command(int id, int code) {
  // The folder dialog runs modally with events still being handled, so a click could otherwise
  // start work while the directory is being chosen.
  if (browsing) return;
  if (id == kIdRoutes) {
    if (code != kSelectionChanged || snapshot.Release.Busy || actionPending) return;
    const int index = window->selectedItem(kIdRoutes);
    // A negative index means no selection; the upper check guards the lookup in options.
    if (index < 0 || static_cast<size_t>(index) >= options.size()) return;
    const std::string msg = l->selectDownloadRoute(options[static_cast<size_t>(index)].Value);
    // An empty reply from the launcher means success here, as it does for the install directory
    // and for clearing the account.
    text(kIdResult, msg.empty() ? kRouteSaved : msg);
    refresh();
    return;
  }
  if (code != kClicked) return;
  switch (id) {
    case kIdLogin:
      submit();
      return;
    case kIdRegister:
      openRegistration();
      return;
    case kIdPause:
      if (!snapshot.InstallConfirmed) {
        pauseRequested = false;
        const std::string msg = l->confirmInstallRoot();
        text(kIdResult, msg.empty() ? kRootConfirmed : msg);
      } else if (snapshot.Release.Busy) {
        // Set before the refresh below, so the button shows that pausing is under way for as long
        // as the release stays busy.
        pauseRequested = true;
        l->pauseDownload();
        text(kIdResult, kPausing);
      } else {
        pauseRequested = false;
        text(kIdResult, l->beginReleaseWork(releaseWorkMode::update));
      }
      break;
    case kIdRepair:
      pauseRequested = false;
      text(kIdResult, l->beginReleaseWork(releaseWorkMode::repair));
      break;
    case kIdCheck:
      text(kIdResult, l->beginReleaseWork(releaseWorkMode::check));
      break;
    case kIdWebsite:
      openURL(snapshot.Website);
      return;
    case kIdBrowse:
      browseInstallRoot();
      return;
    case kIdClearAccount:
      clearAccount();
      break;
    default:
      return;
  }
  // Reached by the cases that break, so their effect shows without waiting for the timer. The
  // cases that return either refresh on their own path or leave the launcher's state as it is.
  refresh();
}

void nativeGUI::clearAccount() {
  if (actionPending || snapshot.Running) return;
  // Read before the record is cleared, because it is needed afterwards to compare with the box.
  const std::string remembered = l->uiSnapshot().RecentAccount;
  const std::string msg = l->clearRecentAccount225();
  text(kIdResult, msg);
  if (!msg.empty()) return;
  // A different name the user has typed meanwhile is kept; the box is emptied just when it still
  // shows the remembered account. The password goes in either case.
  if (input(kIdAccount) == remembered) clearInput(kIdAccount);
  clearInput(kIdPassword);
  text(kIdResult, kAccountCleared);
  window->focus(kIdAccount);
}

void nativeGUI::submit() {
  const duskgate::releaseView& r = snapshot.Release;
  // Repeats the login button's conditions, so a submit that arrives while the button should be
  // disabled does nothing.
  if (actionPending || snapshot.Running || !snapshot.InstallConfirmed || !r.Ready || r.Busy ||
      !r.Login || !r.Admission)
    return;
  duskgate::loginInput login;
  login.Username = input(kIdAccount);
  login.Password = input(kIdPassword);
  // Checked before anything changes, so a rejected attempt leaves both boxes as typed.
  if (!duskgate::validCredentials(login)) {
    text(kIdResult, kShortCredentials);
    return;
  }
  // The password now lives in login, which moves into the worker; the box does not keep it during
  // the sign-in.
  clearInput(kIdPassword);
  actionPending = true;
  // Sign-in clears the launcher's failure text; the next one is news again.
  shownGameFailure.clear();
  text(kIdResult, kSigningIn);
  refresh();
  // signIn may take long, so it runs off the window's thread. The worker does not touch the
  // controls: it queues the reply and posts resultArrived. The destructor joins this worker, which
  // keeps the captured this valid while it runs.
  startWorker(
      [l = l, ctx = ctx, results = results, backend = backend, this, login = std::move(login)] {
        std::string reply = l->signIn(ctx, login);
        if (reply.empty()) reply = kSignInDone;
        if (results->push(ctx, std::move(reply))) return;
        backend->post([this] { resultArrived(); });
      });
}

// Clears actionPending, which submit set; until then the refresh keeps the account, route and
// release controls disabled. An empty queue changes nothing.
void nativeGUI::resultArrived() {
  std::optional<std::string> reply = results->tryPop();
  if (!reply) return;
  actionPending = false;
  text(kIdResult, *reply);
  refresh();
}

void nativeGUI::browseInstallRoot() {
  if (actionPending || browsing || snapshot.Running) return;
  // Set before the dialog opens and cleared after the reply is handled; in between command ignores
  // clicks and the browse button is disabled.
  browsing = true;
  refresh();
  // A copy, because a refresh replaces snapshot and the old directory is compared below.
  const std::string previous = snapshot.InstallRoot;
  const FolderAnswer answer =
      backend->browseFolder(window.get(), std::string(kFolderTitle), previous);
  if (answer.kind == FolderAnswer::Kind::Unreadable) {
    text(kIdResult, kFolderUnreadable);
  } else if (answer.kind == FolderAnswer::Kind::Chosen && !answer.path.empty()) {
    const std::string msg = l->selectInstallRoot(answer.path);
    const launcherPage now = l->uiSnapshot();
    // A pending pause belonged to the old directory's download, so a new directory drops it. Paths
    // that differ in letter case alone, such as "Games" and "games", count as the same.
    if (!base::equalFold(now.InstallRoot, previous)) pauseRequested = false;
    if (!msg.empty()) {
      text(kIdResult, msg);
    } else {
      // If the directory is still confirmed after the selection, nothing has to be confirmed again
      // and the user is told it did not change.
      text(kIdResult, now.InstallConfirmed ? kRootUnchanged : kRootToConfirm);
    }
  }
  browsing = false;
  refresh();
}

void nativeGUI::openURL(const std::string& link) {
  if (link.empty()) return;
  // parseHttpsUrl refuses every other scheme, user information and an
  // empty host.
  if (auto u = net::parseHttpsUrl(link); !u || u->host.empty()) {
    text(kIdResult, kBadLink);
    return;
  }
  auto child = setup.openLink(link);
  if (!child) {
    text(kIdResult, kLinkFailed);
    return;
  }
  // Reaped here so no child is left behind; a handler that reports failure
  // gets the same text as one that cannot start.
  auto started = std::make_shared<platform::ChildProcess>(std::move(*child));
  // Waiting here keeps the window responsive. Once ctx is done nothing is posted; otherwise a
  // failed wait or a nonzero exit code shows the failure text.
  startWorker([started, ctx = ctx, backend = backend, this] {
    auto code = platform::waitProcessUntil(*started, ctx);
    if (ctx.done() || (code && *code == 0)) return;
    backend->post([this] { text(kIdResult, kLinkFailed); });
  });
}

void nativeGUI::closeRequested() {
  // Asks the launcher afresh, since a game may have started after the last tick's snapshot.
  if (l->uiSnapshot().Running) {
    text(kIdResult, kGameRunning);
    return;
  }
  // Cancels the window's own work first, then pauses the download, and destroys the window last,
  // which ends the event loop.
  cancel();
  l->pauseDownload();
  window->destroy();
}

namespace {

constexpr std::chrono::milliseconds kGameEndPoll{100};

// A game that a sign-in started after the window closed (a launch still
// starting does not hold the window) plays on: the launcher, and with it
// the relay, the logout and the exit record, stays until the game ends or
// the root context does, which ends it through the launcher.
void awaitGameEnd(duskgate::launcher& l) {
  for (;;) {
    {
      // The lock covers just the check and is released before the wait, so the launcher can change
      // running in the meantime.
      std::lock_guard lock(l.mu);
      if (!l.running) return;
    }
    if (l.ctx.waitFor(kGameEndPoll)) return;
  }
}

}  // namespace

base::Error runNativeWindow(duskgate::launcher& l, NativeSetup setup) {
  {
    std::lock_guard lock(liveMu);
    if (liveClaimed) return ErrWindowExists;
    liveClaimed = true;
  }
  base::Error result;
  // Everything of the window, its event loop included, runs on this one
  // thread from start to end.
  std::jthread([&] { result = runOnGuiThread(l, withDefaults(std::move(setup))); }).join();
  // The join above waited for the sign-in worker, so the start has settled.
  awaitGameEnd(l);
  // Released after awaitGameEnd, so a second window is refused for as long as the game from this
  // one still runs.
  std::lock_guard lock(liveMu);
  liveClaimed = false;
  return result;
}

// Does nothing for an empty error. Without a usable backend the text goes to stderr, so the
// failure is still reported.
void showLaunchError(const base::Error& err, BackendOpener open) {
  if (!err) return;
  const std::string text = "登入器無法啟動\n\n" + err.message();
  if (!open) open = openGtk;
  // Opening a backend makes the calling thread the GUI thread, so a short-lived one is used. It is
  // joined at once, which lets the lambda refer to the locals here.
  std::jthread([&] {
    auto backend = open();
    if (!backend) {
      std::fprintf(stderr, "%s\n", text.c_str());
      return;
    }
    (*backend)->messageBox(nullptr, std::string(kErrorTitle), text, MessageIcon::Error);
  }).join();
}

// Adapts this layer to the launcher's front-end interface, using the default setup and the default
// backend opener.
duskgate::NativeFrontEnd nativeFrontEnd() {
  return {[](duskgate::launcher& l) { return runNativeWindow(l); },
          [](const base::Error& err) { showLaunchError(err); },
          [] {
            UpdateProgress progress = beginUpdateProgress210();
            return duskgate::UpdateProgressWindow{progress.set, progress.stop};
          }};
}

}  // namespace ui
