#!/usr/bin/env bash
# The page program of the whole-flow browser test: the demo world
# (scripts/demo_world.sh) in a work folder, with the given programs, and the
# real launcher serving its page on it. Prints the launcher's two lines (its
# title and the page's address) and serves until its standard input closes;
# then it interrupts the launcher, stops devserver, waits for both, and exits
# with the launcher's exit code. On any failure, or SIGTERM, everything it
# started is stopped too.
#
#   launcher_world.sh --work FOLDER --publish P --devserver D --fakegame F
#                     --launcher L [--invite HEX64] [--devserver-script FILE]
set -euo pipefail

world_invite=
world_script=
while (($# > 0)); do
  (($# >= 2)) || { echo "launcher_world.sh: $1 needs a value" >&2; exit 2; }
  case $1 in
    --work) world_work=$2 ;;
    --publish) publish_bin=$2 ;;
    --devserver) devserver_bin=$2 ;;
    --fakegame) fakegame_bin=$2 ;;
    --launcher) launcher_bin=$2 ;;
    --invite) world_invite=$2 ;;
    --devserver-script) world_script=$2 ;;
    *) echo "launcher_world.sh: unknown flag $1" >&2; exit 2 ;;
  esac
  shift 2
done

# shellcheck source=scripts/demo_world.sh
source "$(dirname "$0")/../../scripts/demo_world.sh"
world_name="launcher world"
# Not the client's own name: the self-update refuses while a process of that
# name runs, and its tests run beside this one.
world_entry=Veyrmark/Binaries/Win64/Veyrmark.browser-world.exe
reader_pid=
# shellcheck disable=SC2317  # called from the traps
stop_all() {
  [[ -z $reader_pid ]] || kill "$reader_pid" 2>/dev/null || true
  world_stop
}
trap stop_all EXIT
trap 'stop_all; exit 143' TERM
trap 'stop_all; exit 130' INT

# Set-up talk goes to standard error: standard output carries the page's lines.
world_init >&2
world_publish >&2
world_start_devserver >&2
world_write_config
world_start_launcher
head -n 2 "$state/launcher.out"

# Until the test closes our standard input (or goes away). The reader runs
# apart so that a signal's trap runs at once; it reads a copy of standard
# input because a background command's own is /dev/null.
exec 3<&0
cat <&3 >/dev/null &
reader_pid=$!
wait "$reader_pid" || true
reader_pid=
world_stop
trap - EXIT
if [[ $world_launcher_code != 0 ]]; then
  echo "launcher world: the launcher ended with $world_launcher_code on an interrupt:" >&2
  cat "$state/launcher.err" >&2
fi
exit "$world_launcher_code"
