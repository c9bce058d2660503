// The launcher's main window on the window layer: it renders the page model
// (launcher::uiSnapshot) every 400 ms and turns each click into one call on
// the launcher. Everything runs on the window's own GUI thread; the sign-in
// and registration workers and the link opener's reaper are the only other
// threads, owned by the window and joined before runNativeWindow returns.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/queue.h"
#include "base/result.h"
#include "duskgate179/front_ends.h"
#include "duskgate179/launcher.h"
#include "platform/process.h"
#include "ui/window.h"

namespace ui {

// Control ids of the main window; the registration window reuses 1002,
// 1009, 1010 and 1018 and adds 1011 and 1021.
inline constexpr int kIdLogin = 1001;
inline constexpr int kIdRegister = 1002;
inline constexpr int kIdPause = 1003;
inline constexpr int kIdRepair = 1004;
inline constexpr int kIdCheck = 1005;
inline constexpr int kIdRoutes = 1006;
inline constexpr int kIdWebsite = 1007;
inline constexpr int kIdAccount = 1009;
inline constexpr int kIdPassword = 1010;
inline constexpr int kIdInvite = 1011;
inline constexpr int kIdInstallRoot = 1012;
inline constexpr int kIdNotice = 1013;
inline constexpr int kIdVersion = 1014;
inline constexpr int kIdStatus = 1015;
inline constexpr int kIdBar = 1016;
inline constexpr int kIdProgress = 1017;
inline constexpr int kIdResult = 1018;
inline constexpr int kIdSubtitle = 1019;
inline constexpr int kIdBrowse = 1020;
inline constexpr int kIdCloseForm = 1021;
inline constexpr int kIdClearAccount = 1022;

inline constexpr int kRefreshTimer = 1;
inline constexpr std::chrono::milliseconds kRefreshPeriod{400};

inline constexpr std::string_view kMainTitle = "QJ 測試區 · 遊戲登入器";
inline constexpr std::string_view kErrorTitle = "QJ 測試區 · 登入器";

inline const base::Error ErrWindowExists = base::newError("登入器視窗已存在");

// Pixels per design unit: the screen's dpi / 96 when it lies in 96..288 (else
// 1), no more than the work area (1280 x 900 when unknown) leaves for the
// 1100 x 700 window with 48 x 64 to spare, and at least 0.4.
double nativeScale(std::optional<int> dpi, std::optional<Rect> workArea);

// The route list's signature: value, U+001F, label, U+001F, "true" or
// "false", U+001E, for each option in order.
std::string routeListSignature(const std::vector<duskgate::downloadOption>& options);

// A button's caption and whether it takes clicks.
struct ButtonState {
  std::string text;
  bool enabled = false;
  bool operator==(const ButtonState&) const = default;
};
// The sign-in button (1001) and the pause button (1003) for a page.
ButtonState nativeLoginAction(const duskgate::launcherPage& page, bool pending);
ButtonState nativePauseAction(const duskgate::launcherPage& page, bool pending,
                              bool pauseRequested);

struct nativeGUI;

// What a window needs from outside: tests replace each.
struct NativeSetup {
  // Opens the backend on the window's thread (default: GTK).
  std::function<base::Result<std::shared_ptr<Backend>>()> open;
  // Starts the desktop's handler for a checked https link; the window waits
  // for the child on a thread of its own. Default: xdg-open.
  std::function<base::Result<platform::ChildProcess>(const std::string& link)> openLink;
  // Acknowledges a self-update once the window shows (default:
  // acknowledgeUpdate210); run only when the stage is not empty.
  std::function<base::Error(const std::string& stage)> acknowledge;
  std::string updateStage;  // default: duskgate::updateAck210
  // Runs on the GUI thread once the window shows, before the event loop.
  std::function<void(nativeGUI&)> shown;
};

struct nativeRegistration;

// What the main window and the registration window share: the window, its
// context and the texts it last set.
struct nativeForm {
  duskgate::launcher* l = nullptr;
  Backend* backend = nullptr;
  base::Context ctx = base::Context::background();
  std::function<void()> cancel;
  std::shared_ptr<Window> window;
  std::map<int, std::string> texts;  // id to the last text set through text()
  double scale = 1;
  base::Error controlError;  // the first control that could not be made

  // A font of this design size and weight.
  Font font(int size, int weight) const;
  // Creates one control at its px-scaled design rectangle; statics and
  // buttons are owner-drawn. Records only the first failure.
  void control(ControlClass kind, std::string_view text, int id, double x, double y, double w,
               double h, unsigned style, std::optional<Font> font);
  // Sets a text unless it is the one last set for id (NULs removed first).
  void text(int id, std::string_view value);
  std::string input(int id) const;
  // Empties the control; the remembered text stays.
  void clearInput(int id);
};

// The main window. Lives on the stack of the window's thread.
struct nativeGUI : nativeForm {
  NativeSetup setup;
  std::vector<duskgate::downloadOption> options;  // the routes last shown in the list
  std::string optionSignature;
  duskgate::launcherPage snapshot;
  bool actionPending = false;  // a sign-in or registration runs
  bool browsing = false;       // the folder dialog is open
  bool pauseRequested = false;
  std::shared_ptr<base::BoundedQueue<std::string>> results;
  std::string shownGameFailure;  // the game failure text last put on the result line
  std::shared_ptr<nativeRegistration> registration;
  // Registration windows that are gone, freed on the next timer tick
  // (never inside their own window's events).
  std::vector<std::shared_ptr<nativeRegistration>> retired;

  nativeGUI() = default;
  nativeGUI(const nativeGUI&) = delete;
  nativeGUI& operator=(const nativeGUI&) = delete;
  // Cancels the context and joins every worker.
  ~nativeGUI();

  // Creates every control in tab order; the account box starts with the
  // page's recent account.
  void build();
  // Renders a fresh snapshot; sets only texts, list entries and the bar
  // value that changed. Destroys both windows once ctx has ended.
  void refresh();
  // One click (or list pick) as one launcher call; nothing while the
  // folder dialog is open.
  void command(int id, int code);
  // Starts the sign-in worker when the snapshot allows a sign-in and the
  // credentials pass.
  void submit();
  // Modal: the folder dialog, then selectInstallRoot with the choice.
  void browseInstallRoot();
  // Hands an https link without user information to setup.openLink.
  void openURL(const std::string& link);
  // Opens the registration window, or focuses the one that is open.
  void openRegistration();
  // The close box: refused while the game runs.
  void closeRequested();
  // Takes the sign-in worker's reply, if one waits.
  void resultArrived();

  // Runs body on a worker thread the window joins; prunes finished ones.
  void startWorker(std::function<void()> body);

 private:
  struct Worker {
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };
  void refreshTexts(const duskgate::launcherPage& page);
  void refreshRoutes(const duskgate::launcherPage& page);
  void refreshEnabling(const duskgate::launcherPage& page);
  void clearAccount();
  std::vector<Worker> workers_;
};

// The window for l until it closes: setup.open's backend on a thread of
// its own, joined before this returns. ErrWindowExists while another runs.
// A game that started after the window closed is waited for (until it
// ends or l's root context does) before this returns, so the launcher never
// goes with a game and its relay still running. Returns the start failure,
// the acknowledgement's failure or the event loop's; nothing when the
// window closed.
base::Error runNativeWindow(duskgate::launcher& l, NativeSetup setup = {});

// The start-up failure: a message box without owner, on a thread of its own,
// through open's backend (default: GTK); standard error only when no backend
// opens (no display). Nothing for no error.
using BackendOpener = std::function<base::Result<std::shared_ptr<Backend>>()>;
void showLaunchError(const base::Error& err, BackendOpener open = {});

// The two above as the launcher's native front end, for program entry to
// install.
duskgate::NativeFrontEnd nativeFrontEnd();

}  // namespace ui
