// The bridge session: the front end the native shell drives. The shell
// writes command frames on standard input; the session answers each with a
// "result" frame, in arrival order, and sends the state frames whenever they
// changed. Two tasks: the command reader (runs the commands one at a time)
// and the main loop (the only writer of frames), woken by replies, by the
// reader's end, by the root context and by a ticker.
//
// The session ends at once when the launcher's root context is cancelled; at
// the end of the input (or a malformed frame) it pauses the downloads and
// waits, tick by tick, until no game starts or runs, then returns no error; a
// frame that cannot be written, or a failed update acknowledgement, ends it
// the same way but returns that error. Every task it starts is joined before
// it returns.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "duskgate179/launcher.h"

namespace duskgate {

// The "state" frame (17 items after the kind, then value, label and
// selected of each download route) and the "operations" frame (realm state,
// version update, download stage).
struct NativePageFrames {
  std::vector<std::string> state;
  std::vector<std::string> operations;
};

inline constexpr std::string_view kBridgeUnknownCommand = "未知的登入器操作。";
inline constexpr std::string_view kBridgeReadyAckFailed = "無法確認新版登入器已啟動。";
inline constexpr std::string_view kBridgeLauncherUpdating = "正在更新登入器，請稍候。";
inline constexpr std::string_view kBridgeRegistrationClosed = "此登入器已關閉帳號註冊。";
inline constexpr std::string_view kBridgeAccountIncomplete = "帳號資料不完整。";
inline constexpr std::string_view kBridgeInviteRequired = "這個伺服器的帳號註冊需要邀請碼。";
inline constexpr std::string_view kBridgeRealmListChanged = "區服列表已更新，請重新選擇。";
inline constexpr std::string_view kBridgeRootUnusable = "無法使用選定的遊戲目錄。";
inline constexpr std::string_view kBridgeRootBusy = "請等待遊戲退出或下載暫停後再更改目錄。";
inline constexpr std::string_view kBridgeRootSaveFailed = "無法儲存遊戲目錄。";

// What paces the main loop. start() hands over the session's tick function,
// to be called until ctx ends or stop(); the function blocks until the
// session has handled that tick (or has ended), so ticks never pile up
// behind a slow one. stop() returns once no call of it runs and none will.
// One start per ticker.
class NativeBridgeTicker {
 public:
  virtual ~NativeBridgeTicker() = default;
  virtual void start(const base::Context& ctx, std::function<void()> tick) = 0;
  virtual void stop() = 0;
};

// Ticks every interval on a thread of its own.
class IntervalTicker : public NativeBridgeTicker {
 public:
  explicit IntervalTicker(std::chrono::milliseconds interval) : interval_(interval) {}
  ~IntervalTicker() override { stop(); }
  void start(const base::Context& ctx, std::function<void()> tick) override;
  void stop() override;

 private:
  const std::chrono::milliseconds interval_;
  std::optional<base::Context> ctx_;
  std::jthread thread_;
};

// Ticks when its owner says so: tick() returns once the session has handled
// the tick, so what the owner does next sees its effects. A tick before
// start() or after stop() does nothing.
class ManualTicker : public NativeBridgeTicker {
 public:
  void start(const base::Context& ctx, std::function<void()> tick) override;
  void stop() override;
  void tick();

 private:
  std::mutex mu_;
  std::function<void()> tick_;
};

struct NativeBridgeOptions {
  // None: an IntervalTicker of 250 ms.
  std::shared_ptr<NativeBridgeTicker> ticker;
  // How long one command may take, as far as the operation honours it.
  std::chrono::milliseconds commandDeadline{35000};
  // Ends a blocked read of the input at the session's end. None: the reader
  // ends with its input alone (runNativeBridge finds it for a
  // platform::StoppableFdReader or a platform::FdReader's descriptor).
  std::function<void()> stopInput;
};

// runNativeBridge with the options given. Blocks until the session ends.
base::Error runNativeBridgeSession(launcher& l, base::Reader& in, base::Writer& out,
                                   NativeBridgeOptions options);

// Program entry's bridge loop: the session over this process's standard
// input and output, the input read so that the session's end never waits
// for it.
base::Error serveNativeBridge(launcher& l);

}  // namespace duskgate
