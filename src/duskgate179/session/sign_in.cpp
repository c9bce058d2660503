/*
 * Takes a player from entered credentials to a running game, and also handles registration and the
 * remembered account name. signIn goes through its checks in order, and a refusal returns the text
 * for the player. It copies the manifest, install root and realm under mu, so the slow steps run
 * without the lock. A scope guard clears starting on every way out. Once the game runs, a watcher
 * task owns the process, the relay's stop function, the logout and the install hold, and it gives
 * them up when the game exits.
 */
#include "duskgate179/session/sign_in.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/scope.h"
#include "base/text.h"
#include "base/time.h"
#include "clientdist/cleanup.h"
#include "clientdist/readiness.h"
#include "duskgate179/launcher.h"
#include "duskgate179/release/release_documents.h"
#include "duskgate179/session/game_start.h"
#include "duskgate179/startup/build_settings.h"
#include "duskgate179/startup/errors.h"
#include "duskgate179/startup/log_line.h"
#include "duskgate179/startup/settings.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/folder_chain.h"
#include "platform/path.h"
#include "platform/process.h"

namespace duskgate {

namespace {

// Lengths here count code points, not bytes: a name of three Chinese characters is nine bytes of
// UTF-8 and just long enough.
constexpr size_t kMinCredential = 3;
constexpr size_t kMaxRegistration = 11;
constexpr size_t kMinRecentAccount = 3;
constexpr size_t kMaxRecentAccount = 128;
constexpr size_t kHashBlock = 1 << 16;

bool validCredential(std::string_view s) {
  return base::validUTF8(s) && base::codePointCount(s) >= kMinCredential;
}

// The second range takes DEL (0x7F) together with the C1 controls; a space (0x20) and a no-break
// space (0xA0) both pass.
bool controlCharacter(uint32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

base::Time now() { return base::Time::fromSystem(std::chrono::system_clock::now()); }

// The launch configuration of one session: cfg with the client of the
// ready version folder and the digest the manifest lists for it.
launcherConfig launchConfig(const launcherConfig& cfg, const std::string& versionFolder,
                            const clientdist::Manifest& m) {
  launcherConfig config = cfg;
  config.Client = platform::joinPath(versionFolder, m.Entry);
  // Cleared first so that a manifest without a file entry for its own Entry leaves no digest.
  // verifyClient then refuses with ErrClientDigestSetting instead of checking against the digest
  // from cfg.
  config.ClientSHA256.clear();
  for (const clientdist::File& f : m.Files) {
    if (f.Path == m.Entry) {
      config.ClientSHA256 = f.SHA256.hex();
      break;
    }
  }
  return config;
}

std::string gameFailureText(int exitCode) {
  // The cast prints the bits of a negative code: -1 appears as 0xFFFFFFFF, and 5 as 0x00000005.
  return fmt::format("遊戲異常結束（0x{:08X}）。已儲存啟動診斷，請聯絡管理員。",
                     static_cast<uint32_t>(exitCode));
}

// What the exit watcher of one session holds.
struct GameSession {
  platform::ChildProcess game;
  launcherConfig config;
  // The same value the start record was written with, so the exit record carries the same start
  // time.
  base::Time start;
  std::function<void()> stopRelay;
  std::function<void()> logout;
  clientdist::HoldRelease release;
};

// Waits for the game, records its exit, stops the relay, logs out, gives
// the hold back, then clears running. The only task that clears running.
void watchGameExit(launcher& l, const GameHost213& host, GameSession& s) {
  // Blocks until the game ends. When waiting itself fails there is no exit code, so -1 is recorded
  // and the run counts as failed, as does any code other than 0.
  auto code = platform::waitProcess(s.game);
  const int exitCode = code ? *code : -1;
  const bool failed = !code || *code != 0;
  writeGameExit213(s.start, exitCode, failed, s.config, host);
  s.stopRelay();
  s.logout();
  (void)s.release();
  // Taken only after the relay, logout and hold are done with. Until then running stays true and a
  // new sign-in is refused, so two sessions never overlap. The failure text is set under the same
  // lock, so whoever sees running cleared under mu sees the text too.
  std::lock_guard lock(l.mu);
  l.running = false;
  l.resumeVersionMaintenanceLocked();
  if (failed) l.gameFailure213 = gameFailureText(exitCode);
}

// Why the launcher's state forbids a sign-in now; empty when nothing does.
std::string stateRefusalLocked(const launcher& l) {
  // signIn calls this with mu held and sets starting under that same lock, so two attempts cannot
  // both pass. The order of the tests decides which text the player gets when several apply.
  if (l.nativeLauncherPackage.handoff ||
      (!buildSettings().builtinControlKey.empty() && l.nativeLauncherPackage.cancel))
    return std::string(kSignInLauncherUpdating);
  if (l.starting || l.running) return std::string(kSignInAlreadyRunning);
  if (!l.nativeRealmAllowedLocked() || l.nativeRealms.switching)
    return std::string(kSignInRealmsChanged);
  // signIn dereferences the manifest without another test, relying on this one.
  if (!l.manifest || l.releaseView.Busy) return std::string(kSignInClientMissing);
  return {};
}

// Why the release status forbids a sign-in now; empty when nothing does.
// The answer, or its failure, goes to the native page in any case.
std::string statusRefusal(launcher& l, const base::Context& ctx, const remoteRealm& current,
                          const std::string& identity) {
  auto status = realmReleaseStatus(ctx, current);
  l.noteNativeLoginStatus(status, identity);
  if (!status) return status.error().message();
  // Another release includes every answer that would refuse this one's login.
  if (status->Release != identity) return std::string(kSignInVersionSwitched);
  if (!status->Login || !status->Admission) return std::string(kSignInClosed);
  return {};
}

}  // namespace

bool validCredentials(const loginInput& input) {
  return validCredential(input.Username) && validCredential(input.Password);
}

// The upper limit applies to registration alone. signIn checks with validCredentials, so a name of
// 12 characters can sign in although it cannot be registered here.
bool validRegistration(const loginInput& input) {
  return validCredentials(input) && base::codePointCount(input.Username) <= kMaxRegistration &&
         base::codePointCount(input.Password) <= kMaxRegistration;
}

base::Error verifyClient(const launcherConfig& config) {
  auto want = base::hexDecode(config.ClientSHA256);
  // 64 hex digits decode to the 32 bytes of a SHA-256; an empty or shortened setting stops here,
  // before the file is opened.
  if (!want || want->size() != 32) return ErrClientDigestSetting;
  if (!platform::isAbsolutePath(config.Client)) return ErrClientNotFound;
  auto file = platform::openPath(config.Client, platform::kReadOnly);
  if (!file) return ErrClientNotFound;
  base::Sha256 hash;
  std::string buf(kHashBlock, '\0');
  for (;;) {
    auto n = platform::readSome(*file, std::span<char>(buf.data(), buf.size()));
    if (!n) return ErrClientMismatch;
    // A read of zero bytes is the end of the file. An empty file leaves the loop at once and is
    // judged by the digest of no data.
    if (*n == 0) break;
    hash.update(buf.data(), *n);
  }
  if (!base::equalFoldASCII(base::sha256Hex(hash.finish()), config.ClientSHA256))
    return ErrClientMismatch;
  return {};
}

std::function<void()> logoutFunction(std::shared_ptr<const remoteRealm> realm, std::string token,
                                     std::chrono::milliseconds timeout) {
  // Realm and token are captured by value, so the function can run long after signIn has returned.
  return [realm = std::move(realm), token = std::move(token), timeout] {
    if (!realm) return;
    // A context of its own: the logout is attempted even after the caller's
    // context or the launcher's root context has ended.
    base::Context ctx = base::Context::background().withTimeout(timeout);
    (void)realm->request(ctx, kRealmLogoutPath, token, loginInput{});
  };
}

bool validRecentAccount225(std::string_view name) {
  if (!base::validUTF8(name)) return false;
  size_t count = 0;
  uint32_t cp = 0;
  // nextCodePoint moves i past the character it reads, so the loop has no step of its own. It
  // depends on the UTF-8 check above.
  for (size_t i = 0; i < name.size();) {
    base::nextCodePoint(name, i, cp);
    if (controlCharacter(cp)) return false;
    ++count;
  }
  return count >= kMinRecentAccount && count <= kMaxRecentAccount;
}

std::string recentAccountPath225(const launcherConfig& config) {
  return platform::joinPath(config.UserDir, kRecentAccountFile);
}

std::string loadRecentAccount225(const launcherConfig& config) {
  std::string name = readLauncherSetting(recentAccountPath225(config));
  // The rule used for saving is applied again on loading, so a file changed by hand cannot bring
  // in a name with control characters.
  return validRecentAccount225(name) ? name : std::string();
}

// ---- the launcher's sign-in --------------------------------------------------

std::string launcher::signIn(const base::Context& ctx, const loginInput& input) {
  // 1, 2: nothing is touched before these.
  if (nativeLauncherUpdateRequired241()) return std::string(kSignInUpdateLauncher);
  if (!validCredentials(input)) return std::string(kSignInShortCredentials);

  // 3: the state checks, then this attempt owns the launch.
  std::shared_ptr<const clientdist::Manifest> held;
  std::string root;
  std::shared_ptr<const remoteRealm> current;
  {
    std::lock_guard lock(mu);
    // This return comes before the finish guard exists; otherwise a refused second attempt would
    // clear the starting flag of the first.
    if (std::string refusal = stateRefusalLocked(*this); !refusal.empty()) return refusal;
    starting = true;
    pauseVersionMaintenanceLocked();
    cancelNativeRefreshLocked();
    gameFailure213.clear();
    if (nativeMode) launchDiagnostic = {nativeLaunchStage::serverCheck, now(), base::Time::zero()};
    // The shared pointer keeps this manifest alive and unchanged for the whole attempt, even if
    // the launcher takes up another one meanwhile.
    held = manifest;
    root = installRoot;
    // Without a chosen realm a default one stands in, so current is never null below.
    current = realm ? realm : std::make_shared<remoteRealm>();
  }

  // 4: on every way out.
  bool started = false;
  // Declared before giveBack and so run after it: the hold is returned before starting clears. It
  // locks mu, so no return below may happen with mu held.
  base::ScopeExit finish([this, &started] {
    std::lock_guard lock(mu);
    starting = false;
    resumeVersionMaintenanceLocked();
    if (nativeMode) {
      launchDiagnostic.finished = now();
      launchDiagnostic.succeeded = started;
    }
  });

  // 5: the release status.
  if (std::string refusal = statusRefusal(*this, ctx, *current, held->Identity); !refusal.empty())
    return refusal;

  // 6: the install hold, given back on every way out unless the exit
  // watcher takes it over.
  advanceNativeLaunch(nativeLaunchStage::clientFiles);
  auto hold = clientdist::HoldUse(ctx.withTimeout(kInstallHoldWait), root);
  if (!hold) return std::string(kSignInInstallBusy);
  clientdist::HoldRelease release = std::move(*hold);
  base::ScopeExit giveBack([&release] {
    if (release) (void)release();
  });

  // 7, 8: the client as the manifest lists it.
  auto folder = clientdist::Ready(root, *held);
  if (!folder) {
    reportLocal254(ctx, root, held, folder.error());
    return std::string(kSignInClientChanged);
  }
  const launcherConfig config = launchConfig(cfg, *folder, *held);
  // Checked with the install hold already taken, and that hold lasts until the game has ended.
  if (base::Error err = verifyClient(config)) {
    reportLocal254(ctx, root, held, err);
    return err.message();
  }

  // 9, 10: the system, then the game's own data folder.
  const GameHost213 host = gameHost ? *gameHost : GameHost213::system();
  advanceNativeLaunch(nativeLaunchStage::runtimeFiles);
  if (base::Error err = preflightGame213(config, host)) return err.message();
  advanceNativeLaunch(nativeLaunchStage::dataFolder);
  // A relative path is refused before any folder is made. Mode 0700 keeps new folders to their
  // owner.
  if (!platform::isAbsolutePath(config.UserDir) ||
      !platform::makeFolderChain(platform::cleanPath(config.UserDir), 0700,
                                 platform::ChainLinks::follow))
    return std::string(kSignInNoUserDir);

  // 11: the login.
  advanceNativeLaunch(nativeLaunchStage::account);
  // Sends the same release identity that statusRefusal has just compared with the realm's.
  auto token = authenticateGame225(ctx, {.Username = input.Username,
                                         .Password = input.Password,
                                         .Invite = input.Invite,
                                         .Release = held->Identity});
  if (!token) {
    if (base::is(token.error(), errVersionSwitched)) noteNativeVersionChanged();
    return token.error().message();
  }
  // Built as soon as there is a token, because every failure from here on must log out again.
  std::function<void()> logout = logoutFunction(current, *token);

  // 12: the relay lives as long as the launcher's root context at most.
  advanceNativeLaunch(nativeLaunchStage::connections);
  // this->ctx is the launcher's own context; the parameter ctx hides it and belongs only to this
  // call, while the relay must outlast it.
  auto stopRelay = current->gameProxy(this->ctx, *token, config);
  if (!stopRelay) {
    logout();
    return stopRelay.error().message();
  }

  // 13: the game.
  advanceNativeLaunch(nativeLaunchStage::gameProcess);
  const base::Time start = host.now();
  // Written before the start is tried, so a failed start also leaves a start record, matched by
  // the exit record with -1 below.
  writeGameStarted213(start, config, host);
  auto game = startGame(config, host);
  if (!game) {
    writeGameExit213(start, -1, true, config, host);
    (*stopRelay)();
    logout();
    return std::string(kSignInStartFailed);
  }
  {
    // Must come before the watcher starts: a game that ends at once would otherwise have running
    // cleared first and then set for good. starting is still true here, so no second sign-in fits
    // in between.
    std::lock_guard lock(mu);
    running = true;
    started = true;
  }
  // Ending the watcher early (the launcher going away) ends the game, which
  // cannot play without the relay anyway.
  auto killer = std::make_shared<platform::Fd>();
  // Taken before the process is moved into the session.
  if (auto handle = platform::processKillHandle(*game)) *killer = std::move(*handle);
  auto session = std::make_shared<GameSession>(GameSession{std::move(*game), config, start,
                                                           std::move(*stopRelay), std::move(logout),
                                                           std::move(release)});
  // The watcher now owns the hold. A moved-from callable need not be empty, so it is nulled to
  // keep giveBack from releasing the hold while the game runs.
  release = nullptr;
  gameTasks.start([killer] { (void)platform::killProcess(*killer); },
                  [this, host, session] { watchGameExit(*this, host, *session); });
  return std::string(kSignInStarted);
}

// Locks mu briefly for the realm and again when saving the name, but not during the request.
base::Result<std::string> launcher::authenticateGame225(const base::Context& ctx,
                                                        const loginInput& input) {
  std::shared_ptr<const remoteRealm> current;
  {
    std::lock_guard lock(mu);
    current = realm;
  }
  const remoteRealm none;
  auto token = (current ? *current : none).request(ctx, kRealmLoginPath, "", input);
  if (!token) return token.error();
  if (token->empty()) return ErrRealmBadAnswer;
  // A true value is an error. Failing to save the name is only logged; the login still counts.
  if (rememberRecentAccount225(input.Username)) logLine(kRecentAccountNotSaved);
  return token;
}

std::string launcher::register_(const base::Context& ctx, const loginInput& input) {
  if (!validRegistration(input)) return std::string(kRegisterBadLength);
  std::shared_ptr<const remoteRealm> current;
  {
    std::lock_guard lock(mu);
    // starting and running are not looked at, so registering is possible while a game runs.
    if (!nativeRealmAllowedLocked() || nativeRealms.switching)
      return std::string(kSignInRealmsChanged);
    current = realm;
  }
  const remoteRealm none;
  // The invite is sent only when the configuration requires one; otherwise whatever was typed is
  // dropped.
  auto answer = (current ? *current : none)
                    .request(ctx, kRealmRegisterPath, "",
                             {.Username = input.Username,
                              .Password = input.Password,
                              .Invite = cfg.RequireInvite ? input.Invite : std::string(),
                              .Release = input.Release});
  if (!answer) return answer.error().message();
  return std::string(kRegisterDone);
}

// ---- the recent account ------------------------------------------------------

base::Error launcher::rememberRecentAccount225(const std::string& name) {
  // Not an error: a name of 129 characters can sign in but is simply not remembered.
  if (!validRecentAccount225(name)) return {};
  std::lock_guard lock(mu);
  // The file is written first, so recentAccount never shows a name that failed to save.
  if (base::Error err = saveLauncherSetting(recentAccountPath225(cfg), name)) return err;
  recentAccount = name;
  return {};
}

std::string launcher::clearRecentAccount225() {
  std::lock_guard lock(mu);
  // A login under way may save its name after the clearing and so undo it.
  if (starting) return std::string(kRecentAccountWhileStarting);
  const std::string path = recentAccountPath225(cfg);
  base::Error err;
  if (!platform::isAbsolutePath(path)) {
    err = base::newError("recent account path is not absolute");
  } else {
    std::string clean = platform::cleanPath(path);
    const size_t slash = clean.rfind('/');
    // With /data/launcher-last-account.json the last slash is at 5, so /data is opened and the
    // file removed by name inside it. A slash at 0 would give an empty folder name, hence the "/".
    auto dir = platform::openPath(slash == 0 ? "/" : clean.substr(0, slash),
                                  platform::kDirectory | platform::kReadOnly);
    err = dir ? platform::unlinkAt(*dir, clean.substr(slash + 1)) : dir.error();
  }
  // A file or folder that does not exist counts as cleared.
  if (err && !platform::isNotFound(err)) return std::string(kRecentAccountNotCleared);
  recentAccount.clear();
  return {};
}

}  // namespace duskgate
