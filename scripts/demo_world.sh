# shellcheck shell=bash disable=SC2034,SC2154  # sourced; its caller sets and reads the names below
# The demo world, sourced by scripts/demo and by the browser test of the whole
# flow: in one work folder it makes demo keys, publishes a small demo release
# whose game client is the stand-in game, writes the policy payloads devserver
# signs, starts devserver on 127.0.0.1, writes a launcher.json for all of it
# and starts the launcher with its local web page (-no-browser), HOME and its
# per-user data folder inside the work folder.
#
# The caller sets, before world_init:
#   world_name      prefix of log lines and errors
#   world_work      the work folder (emptied; must be empty, missing, or made by
#                   an earlier world: it carries a marker)
#   publish_bin, devserver_bin, fakegame_bin, launcher_bin   the programs
#   world_invite    optional: devserver then requires invites and knows this
#                   one (64 hex characters, good once), and launcher.json says so
#   world_script    optional: a devserver script file (tools/devserver/README.md)
# and calls world_init, world_publish, world_start_devserver, world_write_config,
# world_start_launcher in that order. world_stop (safe to call again) interrupts
# the launcher, which ends the game it started, then stops devserver, and
# waits for both; the launcher's exit code is left in world_launcher_code.
# After world_start_devserver: realm, content, control, routes, ca, state; after
# world_publish: release, entry (world_entry, when set, names it); after
# world_start_launcher: page, launcher_pid.

world_log() { printf '%s: %s\n' "$world_name" "$*"; }
world_die() {
  printf '%s: %s\n' "$world_name" "$*" >&2
  exit 1
}

world_marker=.duskgate179-demo
devserver_pid=
launcher_pid=
world_launcher_code=

# The work folder is emptied, so only one a world made (it carries the
# marker) or an empty one is taken.
world_init() {
  mkdir -p "$world_work"
  world_work=$(cd "$world_work" && pwd -P)
  case $world_work in
    *[\"\\]* | *$'\n'*)
      world_die "the work folder's path may not hold a quote, a backslash or a line break: $world_work"
      ;;
  esac
  if [[ ! -e $world_work/$world_marker ]] && [[ -n $(ls -A "$world_work") ]]; then
    world_die "$world_work is not empty and was not made by the demo; name another folder"
  fi
  find "$world_work" -mindepth 1 -delete
  touch "$world_work/$world_marker"
  mkdir -p "$world_work"/{keys,source,webroot,documents,devserver,launcher,install,user,home,appdata,game}
  state=$world_work/devserver
}

world_public_key() { sed -n 2p "$world_work/keys/$1.pub"; }

world_publish() {
  local w=$world_work
  world_log "making demo keys in $w/keys"
  for name in release control realms; do
    "$publish_bin" keygen "$w/keys/$name.key" "$w/keys/$name.pub"
  done

  # The client layout the launcher checks before it starts the game: the
  # executable four folders below the release root, the browser component's
  # helper and resources, and the shader compiler library beside them. Only the
  # executable is real (the stand-in game); the others are small stand-ins.
  world_log "publishing the demo release to $w/webroot"
  local src=$w/source
  entry=${world_entry:-Veyrmark/Binaries/Win64/Veyrmark.kessor2-local.exe}
  local cef=Engine/Binaries/ThirdParty/CEF3/Win64
  mkdir -p "$src/${entry%/*}" "$src/Engine/Binaries/Win64" "$src/$cef/Resources/locales" \
    "$src/Veyrmark/Content/Paks"
  cp "$fakegame_bin" "$src/$entry"
  printf 'demo stand-in: browser helper\n' >"$src/Engine/Binaries/Win64/UnrealCEFSubProcess.exe"
  for pak in cef.pak cef_100_percent.pak cef_200_percent.pak cef_extensions.pak locales/en-US.pak; do
    printf 'demo stand-in: %s\n' "$pak" >"$src/$cef/Resources/$pak"
  done
  # The demo preset trusts this file's SHA-256 (its DG_COMPILER43_SHA256_*
  # values in CMakePresets.json): change both together.
  printf 'demo stand-in: shader compiler\n' >"$src/$cef/d3dcompiler_43.dll"
  head -c $((3 * 1024 * 1024)) /dev/urandom >"$src/Veyrmark/Content/Paks/pakchunk0-Windows.pak"
  release=$("$publish_bin" release --key "$w/keys/release.key" --source "$src" \
    --out "$w/webroot" --version demo-1 --entry "$entry" --chunk-size $((256 * 1024)) \
    --status-notice "Local demo release")

  # Payloads devserver signs at start, once it knows its ports; the links and
  # announcements are unsigned and bound to the policy by its revision.
  local docs=$w/documents
  cat >"$docs/control.payload" <<'EOF'
{"schema":1,"revision":1,"issuedAt":"{{issuedAt}}","expiresAt":"{{expiresAt}}",
 "website":"https://www.veyrholm-qj.example/","notice":"Local demo control policy",
 "mirrors":["{{routeURL}}"]}
EOF
  cat >"$docs/realms.payload" <<'EOF'
{"schema":1,"revision":1,"issuedAt":"{{issuedAt}}","expiresAt":"{{expiresAt}}",
 "servers":[{"id":"demo-1","name":"Local demo realm","ip":"{{realmIP}}","port":{{realmPort}}}]}
EOF
  # Regional mirrors must be DNS names without a port, so these name the
  # build's placeholder hosts rather than devserver.
  cat >"$docs/regional.payload" <<'EOF'
{"schema":1,"expiresAt":"{{expiresAt}}",
 "regionURL":"https://cdn.veyrholm-qj.example/regional/region",
 "mainland":"https://cn-mirror.veyrholm-qj.example/webroot",
 "overseas":"https://tw-mirror.veyrholm-qj.example/webroot"}
EOF
  cat >"$docs/links.json" <<'EOF'
{"revision":1,"website":"https://www.veyrholm-qj.example/","forum":"https://forum.veyrholm-qj.example/"}
EOF
  cat >"$docs/announcements.json" <<'EOF'
{"revision":1,"announcements":[{"title":"Local demo","body":"Served by devserver on 127.0.0.1."}]}
EOF
}

world_start_devserver() {
  local w=$world_work docs=$world_work/documents
  local extra=()
  [[ -z ${world_invite:-} ]] || extra=(--require-invite --invite "$world_invite")
  [[ -z ${world_script:-} ]] || extra+=(--script "$world_script")
  world_log "starting devserver"
  "$devserver_bin" --state-dir "$state" --request-log "$state/requests.jsonl" --verbose \
    --tree "$w/webroot" --account demo:demo123 "${extra[@]}" \
    --control-key "$w/keys/control.key" --realms-key "$w/keys/realms.key" \
    --payload control="$docs/control.payload" --payload realms="$docs/realms.payload" \
    --payload regional="$docs/regional.payload" \
    --document links="$docs/links.json" --document announcements="$docs/announcements.json" \
    >"$state/info.json" 2>"$state/devserver.log" </dev/null &
  devserver_pid=$!

  # Its one JSON line says it serves; an exit before it is a failed start.
  local i
  world_lines() { wc -l <"$state/info.json"; }
  for ((i = 0; i < 300; i++)); do
    (($(world_lines) > 0)) && break
    if ! kill -0 "$devserver_pid" 2>/dev/null; then
      wait "$devserver_pid" 2>/dev/null || true
      devserver_pid=
      cat "$state/devserver.log" >&2
      world_die "devserver did not start"
    fi
    sleep 0.1
  done
  (($(world_lines) > 0)) || world_die "devserver printed nothing within 30 s (see $state/devserver.log)"
  local info
  info=$(head -n 1 "$state/info.json")
  world_field() {
    local v
    v=$(sed -n "s/.*\"$1\":\"\\([^\"]*\\)\".*/\\1/p" <<<"$info")
    [[ -n $v ]] || world_die "devserver's line lacks $1: $info"
    printf '%s' "$v"
  }
  realm=$(world_field realm)
  content=$(world_field content)
  control=$(world_field control)
  routes=$(world_field routes)
  ca=$(world_field ca)
}

# The launcher configuration for this world. Its keys are the demo's public
# keys; the realm directory's extra authority is devserver's CA as PEM text.
world_write_config() {
  local w=$world_work json_pem invite=false
  [[ -z ${world_invite:-} ]] || invite=true
  json_pem=$(awk '{printf "%s\\n", $0}' "$ca")
  config=$w/launcher/launcher.json
  cat >"$config" <<EOF
{
  "Server": "$realm",
  "TrustedCA": "$ca",
  "Mirrors": ["$routes"],
  "ManifestKey": "$(world_public_key release)",
  "ControlURL": "$control/launcher/v1/policy",
  "ControlKey": "$(world_public_key control)",
  "RealmDirectoryURL": "$control/launcher/v1/realms",
  "RealmDirectoryKey": "$(world_public_key realms)",
  "RealmDirectoryCAPEM": "$json_pem",
  "ServerName": "Local demo realm",
  "GameRealmSelection": true,
  "RequireInvite": $invite,
  "InstallRoot": "$w/install",
  "UserDir": "$w/user"
}
EOF
}

# The launcher with its local web page. It prints its title and the page's
# address, then serves until interrupted. The stand-in game it starts on
# sign-in inherits its environment: it writes a report to game/report.txt and
# runs until the launcher ends it (on exit or interrupt).
world_start_launcher() {
  local w=$world_work
  HOME=$w/home XDG_DATA_HOME=$w/appdata FAKEGAME_REPORT=$w/game/report.txt \
    FAKEGAME_RUN_MS=86400000 "$launcher_bin" -no-browser -config "$config" \
    >"$state/launcher.out" 2>"$state/launcher.err" </dev/null &
  launcher_pid=$!
  page=
  local i
  for ((i = 0; i < 600; i++)); do
    page=$(sed -n 2p "$state/launcher.out" 2>/dev/null)
    [[ -n $page ]] && break
    if ! kill -0 "$launcher_pid" 2>/dev/null; then
      wait "$launcher_pid" 2>/dev/null || true
      launcher_pid=
      world_die "the launcher ended at start: $(cat "$state/launcher.err")"
    fi
    sleep 0.1
  done
  [[ $page == http://127.0.0.1:*/launch/* ]] || world_die "the launcher printed no page address"
}

# Interrupts the launcher (an interrupt is its way to end, and it ends the game
# it started), then stops devserver, and waits for both.
world_stop() {
  if [[ -n $launcher_pid ]]; then
    kill -INT "$launcher_pid" 2>/dev/null || true
    world_launcher_code=0
    wait "$launcher_pid" 2>/dev/null || world_launcher_code=$?
    launcher_pid=
  fi
  if [[ -n $devserver_pid ]]; then
    kill -TERM "$devserver_pid" 2>/dev/null || true
    wait "$devserver_pid" 2>/dev/null || true
    devserver_pid=
  fi
}
