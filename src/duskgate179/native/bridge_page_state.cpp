// launcher::nativePageState254: the bridge's "state" and "operations"
// frames from one page snapshot.
#include <mutex>
#include <string>
#include <vector>

#include "duskgate179/launcher.h"
#include "duskgate179/native/bridge_session.h"

namespace duskgate {
namespace {

std::string flag(bool b) { return b ? "true" : "false"; }

// A realm the directory no longer knows shows nothing of its release, so
// the shell offers no play until the player picks again.
void forgetRealm(releaseView& v) {
  // Only the local copy of the release view changes, so everything returns once the realm is
  // allowed again.
  v.Ready = v.Login = v.Admission = v.PreDownload = false;
  v.VersionUpdate = v.ProgressKnown = false;
  v.Version.clear();
  v.ReleaseIdentity.clear();
  v.Notice.clear();
  v.Progress.clear();
  v.RealmState = "checking";
  v.Message = std::string(kBridgeRealmListChanged);
}

}  // namespace

NativePageFrames launcher::nativePageState254(const launcherPage& page) const {
  ::duskgate::releaseView v = page.Release;
  // A required launcher update blocks sign-in and entry even when the client is ready.
  if (nativeLauncherUpdateRequired241()) v.Login = v.Admission = false;
  bool gameStarting, realmAllowed;
  std::string failure;
  {
    // Start, failure and realm are read under one lock so that they agree. The page was taken
    // earlier, so a game may have begun starting since.
    std::lock_guard lock(mu);
    gameStarting = starting;
    failure = gameFailure213;
    realmAllowed = nativeRealmAllowedLocked();
  }
  // While a game starts or runs, its release stays on show even if its realm has left the
  // directory.
  if (!realmAllowed && !page.Running && !gameStarting) forgetRealm(v);

  NativePageFrames out;
  // The order is the protocol: the session reads Ready back as item 2. Unknown progress is sent as
  // -1, which no real percentage uses.
  out.state = {"state",
               flag(v.Busy),
               flag(v.Ready),
               flag(v.Login),
               flag(v.Admission),
               flag(page.Running),
               flag(gameStarting),
               flag(page.InstallConfirmed),
               v.ProgressKnown ? std::to_string(v.ProgressPercent) : "-1",
               v.Version,
               v.Message,
               v.Progress,
               v.Notice,
               page.InstallRoot,
               page.Website,
               failure,
               flag(page.RequireInvite),
               flag(v.PreDownload)};
  for (const downloadOption& option : page.DownloadOptions) {
    out.state.push_back(option.Value);
    out.state.push_back(option.Label);
    out.state.push_back(flag(option.Selected));
  }
  // The session reads the realm state back as item 1, so it must stay directly after the kind.
  out.operations = {"operations", v.RealmState, flag(v.VersionUpdate), nativeDownloadStage()};
  return out;
}

}  // namespace duskgate
