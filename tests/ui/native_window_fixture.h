// A launcher in a chosen page state and the main window running over it on
// the recording backend: the test's script runs on the window's own thread
// as the player, and the window is closed after it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "duskgate179/launcher.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/remote.h"
#include "platform/process.h"
#include "support/launcher_config_fixture.h"
#include "support/temp_dir.h"
#include "ui/native_window.h"
#include "ui/recording.h"
#include "ui/registration_window.h"

namespace ui::testing {

// Nothing listens on port 1 of the loopback: every route and realm call is
// refused at once, so work started by a click ends quickly and offline.
inline const std::string kDeadRoute1 = "https://127.0.0.1:1/r1";
inline const std::string kDeadRoute2 = "https://127.0.0.1:1/r2";
inline const std::string kWebsite = "https://www.example.test/start";

class WindowHarness {
 public:
  using Script = std::function<void(nativeGUI&, RecordingWindow&)>;

  WindowHarness() : settings_(testsupport::plainRouteBuild()) {
    l_.ctx = base::Context::background().withCancel();
    duskgate::launcherConfig realmCfg;
    realmCfg.Server = "https://127.0.0.1:1";
    if (auto realm = duskgate::remote(realmCfg)) l_.realm = *realm;
    l_.cfg.UserDir = tmp_.join("user");
    l_.cfg.InstallRoot = tmp_.join("game");
    l_.cfg.Mirrors = {kDeadRoute1, kDeadRoute2};
    l_.cfg.Website = kWebsite;
    // The native stage names the mode each work run was started in.
    l_.nativeMode = true;
    l_.installRoot = tmp_.join("game");
    l_.installConfirmed = true;
  }

  duskgate::launcher& l() { return l_; }
  RecordingBackend& backend() { return *backend_; }
  const testsupport::TempDir& tmp() const { return tmp_; }

  // The page of a verified client with login and admission open.
  void makeReady() {
    std::lock_guard lock(l_.mu);
    l_.releaseView.Ready = true;
    l_.releaseView.Login = true;
    l_.releaseView.Admission = true;
    l_.releaseView.PreDownload = true;
    l_.releaseView.Version = "1.2.3";
    l_.releaseView.RealmState = "online";
    l_.releaseView.Message = std::string(duskgate::kReadyOnlineMessage);
  }

  // Runs the window with script as the player; afterwards the window's
  // context is cancelled (and the root context too while the launcher is
  // marked as running a game) and the next refresh closes whatever is open.
  base::Error run(Script script, NativeSetup setup = {}) {
    nativeGUI* gui = nullptr;
    setup.open = [b = backend_]() -> base::Result<std::shared_ptr<Backend>> {
      return std::shared_ptr<Backend>(b);
    };
    if (!setup.openLink) {
      setup.openLink = [this](const std::string& link) {
        std::lock_guard lock(mu_);
        links_.push_back(link);
        return platform::startProcess("/bin/sh", "sh -c \"exit " + std::to_string(linkExit) + "\"",
                                      "/", {});
      };
    }
    setup.shown = [&gui](nativeGUI& g) { gui = &g; };
    backend_->setDriver([&] {
      std::shared_ptr<RecordingWindow> w = backend_->window(kMainTitle);
      if (!gui || !w) {
        ADD_FAILURE() << "the window did not show";
        backend_->quit();
        return;
      }
      script(*gui, *w);
      if (w->destroyed()) return;
      // A game the test only marked as running has no exit watcher to end
      // it, and the window waits for a game to end; the root context ends
      // that wait, as it would for a real one.
      {
        std::lock_guard lock(l_.mu);
        if (l_.running) l_.ctx.cancel();
      }
      gui->cancel();
      w->fireTimer(kRefreshTimer);
    });
    return runNativeWindow(l_, std::move(setup));
  }

  std::vector<std::string> links() {
    std::lock_guard lock(mu_);
    return links_;
  }
  int linkExit = 0;  // the exit code of the stand-in link handler

 private:
  duskgate::ScopedBuildSettings settings_;
  testsupport::TempDir tmp_{"dg-window"};
  std::shared_ptr<RecordingBackend> backend_ = std::make_shared<RecordingBackend>();
  std::mutex mu_;
  std::vector<std::string> links_;
  duskgate::launcher l_;  // last: its tasks end before the folders go
};

// Refreshes as the 400 ms timer would.
inline void tick(RecordingWindow& w) { ASSERT_TRUE(w.fireTimer(kRefreshTimer)); }

}  // namespace ui::testing
