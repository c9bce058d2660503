// The running-process guard over a listing taken a moment earlier: what the
// listing names may have ended since, as other processes come and go.
#include "duskgate179/selfupdate/process_guard210.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/update_fixture.h"

namespace duskgate {
namespace {

TEST(OtherLauncherGuard, AListedProcessThatHasEndedSinceDoesNotBlock) {
  testsupport::TempDir tmp;
  const std::string target = tmp.join("launcher.exe");
  testsupport::writeProgramVersion(testsupport::updateStubBinary(), target, "");
  testsupport::StandInProcess gone(target, {"--ping"});
  ASSERT_EQ(gone.wait(), 0);
  testsupport::StandInProcess running(target, {}, {"STUB_RELEASE=" + tmp.join("release")});

  struct Case {
    const char* name;
    platform::ProcessEntry listed;
    base::Error want;
  };
  const Case cases[] = {
      {"ended since the listing", {gone.pid(), target}, {}},
      {"still running", {running.pid(), target}, errCloseOtherLauncher},
      {"the game client",
       {gone.pid(), tmp.join("game/VEYRMARK.kessor2-local.exe")},
       errCloseGameFirst},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = gameOrOtherLauncherAmong210({c.listed}, target, 0);
    EXPECT_TRUE(c.want ? base::is(err, c.want) : !err) << err.message();
  }
  tmp.writeFile("release", "");
}

}  // namespace
}  // namespace duskgate
