#!/usr/bin/env bash
# The install benchmark: publishes about 2 GiB of pseudo-random data, serves
# it from nginx over TLS on 127.0.0.1 and measures
#   (a) a complete install into an empty root against the same chunk URLs
#       fetched by four parallel curl processes and by aria2c with four
#       connections (download-only floors), each into a fresh folder, and
#       against the durable floor: the four curls followed by a flush of what
#       they wrote (`sync -f`), plus a four-thread copy of the release with a
#       SHA-256 and an fsync per file (bench/copy_floor);
#   (b) repair of the complete install against `openssl dgst -sha256` over
#       the installed files in one process (the hashing floor);
#   (c) the install's peak resident memory;
#   (d) an in-place update from that release to one with about 2% of its
#       files partly rewritten, against the full install: its wall time, its
#       peak memory, and the bytes nginx sent for it against the bytes of the
#       chunks the new release added; beside it two floors: a four-thread
#       copy of the changed files with a SHA-256 and an fsync each, and four
#       parallel `openssl dgst` over the release, what hashing every kept file
#       on four workers costs when no seal vouches for them.
# Everything lives in one temporary folder on one disk (about four times the
# release size at the peak) and is removed at the end, also on a signal.
# Caches stay warm throughout: we measure the engine, not the disk. Before
# each timed step the file system is flushed (untimed), so that every step
# pays for its own writes and none for the writes of the step before.
#
# usage: bench/install_bench.sh [build-dir]     (default: build/release)
# environment: DG_BENCH_MIB (release size, default 2048),
#              DG_BENCH_RUNS (timed runs of each step, default 1; the summary
#                gives the median and every run),
#              DG_BENCH_TMP (parent of the work folder, default /var/tmp),
#              DG_BENCH_KEEP (set: keep the work folder)
# Needs nginx, curl, aria2c, openssl and sync (scripts/bootstrap installs them).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
size_mib=${DG_BENCH_MIB:-2048}
publish=$build/tools/publish
driver=$build/bench/install_bench
copier=$build/bench/copy_floor

for tool in /usr/sbin/nginx curl aria2c openssl sync; do
  command -v "$tool" >/dev/null || { echo "install_bench: $tool missing; run scripts/bootstrap" >&2; exit 1; }
done
[[ -x $publish ]] || { echo "install_bench: $publish missing; build the release preset" >&2; exit 1; }
if [[ ! -x $driver ]]; then
  echo "install_bench: $driver missing: measuring the floors only" >&2
  driver=
fi
if [[ ! -x $copier ]]; then
  echo "install_bench: $copier missing: no four-thread copy, no durable floor" >&2
  copier=
fi

parent=${DG_BENCH_TMP:-/var/tmp}
# The release, its chunks, two installs and release B's copy at once, plus room to spare.
need_kib=$((size_mib * 1024 * 5 + 1048576))
free_kib=$(df -Pk "$parent" | awk 'NR == 2 { print $4 }')
if ((free_kib < need_kib)); then
  echo "install_bench: $parent has $((free_kib / 1024)) MiB free, needs $((need_kib / 1024)) MiB" >&2
  exit 1
fi
work=$(mktemp -d "$parent/dg-install-bench.XXXXXX")
nginx_pid=
cleanup() {
  if [[ -n $nginx_pid ]]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  [[ -n ${DG_BENCH_KEEP:-} ]] && echo "work folder kept: $work" || rm -rf "$work"
}
trap cleanup EXIT
# Bash skips the EXIT trap when a signal kills it; make the signal an exit.
trap 'exit 130' INT
trap 'exit 143' TERM HUP

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
mibps() { awk -v s="$1" -v t="$2" 'BEGIN { if (t > 0) printf "%.0f", s / 1048576 / t; else print "n/a" }'; }
field() { sed -n "s/^$1=//p" "$2"; }
sum() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a + b }'; }
# Writes earlier steps left in the page cache go to the disk here, untimed.
settle() { sync -f "$work"; }
runs=${DG_BENCH_RUNS:-1}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "install_bench: DG_BENCH_RUNS must be a positive count" >&2; exit 2; }
# Every run's figure of a step, in run order; figure[] gets their median.
declare -A every
note() { every[$1]="${every[$1]:+${every[$1]} }$2"; }
median() {
  printf '%s\n' $1 | sort -g | awk '{ v[NR] = $1 }
    END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# Peak memory and bytes fetched are the largest of the runs, not their median.
largest() { printf '%s\n' $1 | sort -g | tail -n 1; }
settle_figures() {
  local k
  for k in "${!every[@]}"; do
    if [[ $k == *rss || $k == fetched ]]; then figure[$k]=$(largest "${every[$k]}"); else figure[$k]=$(median "${every[$k]}"); fi
  done
}
# " (runs a / b / c)" when there was more than one.
runs_of() { ((runs > 1)) && [[ -n ${every[$1]:-} ]] && printf ' (runs %s)' "${every[$1]// / \/ }" || true; }

# ---- the release ------------------------------------------------------------

# path and size of every file, laid out as the game ships: one entry
# executable, a dozen large packages (55% of the total) and a hundred medium
# ones (38%) in the package folder, and two hundred small loose files (5%,
# skewed towards tiny); sizes are fixed by the seed, and the entry takes up
# the rest.
plan_files() {
  awk -v total=$((size_mib * 1048576)) 'BEGIN {
    srand(179)
    large = int(total * 0.55 / 12)
    for (i = 0; i < 12; i++) { printf "Veyrmark/Content/Paks/pakchunk%02d.pak %d\n", i, large; used += large }
    for (i = 0; i < 100; i++) { w[i] = 0.5 + rand(); wsum += w[i] }
    for (i = 0; i < 100; i++) {
      s = int(total * 0.38 * w[i] / wsum)
      printf "Veyrmark/Content/Paks/set%d/medium%03d.pak %d\n", i % 8, i, s; used += s
    }
    for (i = 0; i < 200; i++) { v[i] = rand() * rand(); vsum += v[i] }
    for (i = 0; i < 200; i++) {
      s = 1 + int(total * 0.05 * v[i] / vsum)
      printf "Veyrmark/Content/Loose/group%d/small%03d.dat %d\n", i % 16, i, s; used += s
    }
    printf "Bin/Game.exe %d\n", total - used
  }'
}

echo "== generating ${size_mib} MiB in $work"
mkdir -p "$work/source"
started=$(now)
# One AES-CTR key stream cut into files: fast, incompressible, reproducible.
exec 3< <(openssl enc -aes-128-ctr -nosalt -K 000102030405060708090a0b0c0d0e0f \
  -iv 00000000000000000000000000000000 < /dev/zero 2>/dev/null)
files=0
while read -r path size; do
  # head -c with a negative count would copy the endless stream.
  [[ $size =~ ^[0-9]+$ ]] || { echo "install_bench: bad size $size for $path" >&2; exit 1; }
  mkdir -p "$work/source/$(dirname "$path")"
  head -c "$size" <&3 > "$work/source/$path"
  files=$((files + 1))
done < <(plan_files)
exec 3<&-
total_bytes=$(find "$work/source" -type f -printf '%s\n' | awk '{ n += $1 } END { printf "%.0f\n", n }')
echo "   $files files, $total_bytes bytes in $(elapsed "$started") s"

echo "== publishing"
"$publish" keygen "$work/release.key" "$work/release.pub"
started=$(now)
identity=$("$publish" release --key "$work/release.key" --source "$work/source" \
  --out "$work/routes" --version bench-1 --entry Bin/Game.exe)
chunks=$(find "$work/routes/chunks" -type f | wc -l)
echo "   release $identity, $chunks chunks of 4 MiB at most, in $(elapsed "$started") s"

# ---- nginx with a run-time CA -------------------------------------------------

make_certificates() {
  local d=$work/tls
  mkdir -p "$d"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 -days 1 \
    -subj /CN=install-bench-ca -keyout "$d/ca.key" -out "$d/ca.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -sha256 \
    -subj /CN=127.0.0.1 -keyout "$d/leaf.key" -out "$d/leaf.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    > "$d/leaf.ext"
  openssl x509 -req -in "$d/leaf.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
    -sha256 -days 1 -extfile "$d/leaf.ext" -out "$d/leaf.pem" 2>/dev/null
}

# nginx started as root would hand its workers to "nobody"; keep our user.
user_line() { [[ $(id -u) -eq 0 ]] && echo "user $(id -un) $(id -gn);" || true; }

write_nginx_config() {
  local d=$work/nginx port=$1
  mkdir -p "$d"
  cat > "$d/nginx.conf" <<EOF
daemon off;
worker_processes 4;
$(user_line)
pid $d/nginx.pid;
error_log $d/error.log warn;
events { worker_connections 1024; }
http {
  default_type application/octet-stream;
  # Only the bytes sent per request: the update's download volume.
  log_format sent '\$body_bytes_sent';
  access_log $d/access.log sent;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 100000;
  client_body_temp_path $d/client_body;
  proxy_temp_path $d/proxy;
  fastcgi_temp_path $d/fastcgi;
  uwsgi_temp_path $d/uwsgi;
  scgi_temp_path $d/scgi;
  server {
    listen 127.0.0.1:$port ssl;
    ssl_certificate $work/tls/leaf.pem;
    ssl_certificate_key $work/tls/leaf.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $work/routes;
  }
}
EOF
}

# Tries random ports until nginx keeps one; sets port and nginx_pid.
start_nginx() {
  local d=$work/nginx attempt
  for attempt in 1 2 3 4 5 6 7 8; do
    port=$((20000 + RANDOM % 40000))
    write_nginx_config "$port"
    rm -f "$d/nginx.pid"
    /usr/sbin/nginx -p "$d/" -c "$d/nginx.conf" -e "$d/error.log" &
    nginx_pid=$!
    for _ in $(seq 100); do
      if ! kill -0 "$nginx_pid" 2>/dev/null; then break; fi
      if [[ -s $d/nginx.pid ]] && curl -s -o /dev/null --cacert "$work/tls/ca.pem" \
        "https://127.0.0.1:$port/status.json"; then
        return 0
      fi
      sleep 0.1
    done
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
    nginx_pid=
  done
  echo "install_bench: nginx would not start:" >&2
  cat "$d/error.log" >&2
  exit 1
}

make_certificates
start_nginx
mirror=https://127.0.0.1:$port
ca=$work/tls/ca.pem
echo "== nginx on $mirror"
find "$work/routes/chunks" -type f -printf "$mirror/chunks/%f\n" > "$work/chunk-urls.txt"

# ---- (a) install against the download floors ----------------------------------

declare -A figure
run_driver() {  # mode root
  "$driver" "$1" --root "$2" --mirror "$mirror" --manifest "$work/routes/manifests/$identity.json" \
    --key "$work/release.pub" --ca "$ca" | tee "$work/$1.out"
}

if [[ -n $driver ]]; then
  phase_seconds() { sed -n "s/^phase $1 \([0-9.]*\) s$/\1/p" "$work/install.out"; }
  for ((run = 1; run <= runs; run++)); do
    echo "== (a) install into an empty root (run $run of $runs)"
    rm -rf "$work/install-root"
    mkdir "$work/install-root"
    settle
    run_driver install "$work/install-root"
    note install "$(field wall_seconds "$work/install.out")"
    note rss "$(field peak_rss_kib "$work/install.out")"
    note install_download "$(phase_seconds download)"
    note install_verify "$(phase_seconds verify)"
  done
fi

for ((run = 1; run <= runs; run++)); do
  echo "== (a) curl, four parallel processes, then a flush of their folder (run $run of $runs)"
  mkdir "$work/curl-out"
  settle
  started=$(now)
  # A quarter of the URLs per process, so each keeps one connection open.
  xargs -P4 -n $(((chunks + 3) / 4)) curl -sS --fail --cacert "$ca" \
    --output-dir "$work/curl-out" --remote-name-all < "$work/chunk-urls.txt"
  curl_s=$(elapsed "$started")
  sync -f "$work/curl-out"
  flush_s=$(elapsed "$started")
  [[ $(find "$work/curl-out" -type f | wc -l) -eq $chunks ]] || { echo "curl missed chunks" >&2; exit 1; }
  echo "   $curl_s s, $flush_s s with the flush"
  note curl "$curl_s"
  note curl_flush "$flush_s"
  rm -rf "$work/curl-out"
done

echo "== (a) aria2c, four connections"
mkdir "$work/aria2-out"
settle
started=$(now)
aria2c -q -j4 -x4 --ca-certificate="$ca" --file-allocation=none --auto-file-renaming=false \
  --summary-interval=0 -d "$work/aria2-out" -i "$work/chunk-urls.txt"
figure[aria2]=$(elapsed "$started")
[[ $(find "$work/aria2-out" -type f | wc -l) -eq $chunks ]] || { echo "aria2c missed chunks" >&2; exit 1; }
echo "   ${figure[aria2]} s"
rm -rf "$work/aria2-out"

if [[ -n $copier ]]; then
  for ((run = 1; run <= runs; run++)); do
    echo "== (a) four-thread copy of the release, a SHA-256 and an fsync per file (run $run of $runs)"
    settle
    "$copier" --from "$work/source" --to "$work/copy-out" --threads 4 | tee "$work/copy.out"
    note copy "$(field wall_seconds "$work/copy.out")"
    rm -rf "$work/copy-out"
  done
fi

# ---- (b) repair against the hashing floor ------------------------------------

hashed=$work/source
if [[ -n $driver ]]; then
  for ((run = 1; run <= runs; run++)); do
    echo "== (b) repair of the complete install (run $run of $runs)"
    settle
    run_driver repair "$work/install-root"
    note repair "$(field wall_seconds "$work/repair.out")"
    note repair_rss "$(field peak_rss_kib "$work/repair.out")"
  done
  hashed=$(field version_dir "$work/repair.out")
fi

mapfile -t to_hash < <(find "$hashed" -type f | sort)
for ((run = 1; run <= runs; run++)); do
  echo "== (b) openssl dgst -sha256 over the same files, one process (run $run of $runs)"
  settle
  started=$(now)
  openssl dgst -sha256 "${to_hash[@]}" > /dev/null
  openssl_s=$(elapsed "$started")
  note openssl "$openssl_s"
  echo "   ${#to_hash[@]} files in $openssl_s s"
  # Four at once, a few files per process: what hashing every file once costs
  # on the four workers of an update that no seal spares it.
  settle
  started=$(now)
  printf '%s\0' "${to_hash[@]}" | xargs -0 -P4 -n 8 openssl dgst -sha256 > /dev/null
  openssl4_s=$(elapsed "$started")
  note openssl4 "$openssl4_s"
  echo "   four processes: $openssl4_s s"
done
# The update gets its own root; this one would only take up the disk.
rm -rf "$work/install-root"

# ---- (d) in-place update -----------------------------------------------------

# Release B: every 50th file of the plan (about 2%), with up to 3 MiB in its
# middle replaced, so the chunks it covers change and the file's others stay.
# The rest are hard links to A's files, which nothing writes.
make_release_b() {
  cp -al "$work/source" "$work/source-b"
  exec 3< <(openssl enc -aes-128-ctr -nosalt -K 0f0e0d0c0b0a09080706050403020100 \
    -iv 00000000000000000000000000000000 < /dev/zero 2>/dev/null)
  changed_files=0
  changed_bytes=0
  local i=0 path size n
  while read -r path size; do
    if ((i++ % 50 == 5)); then
      local f=$work/source-b/$path
      cp --remove-destination "$work/source/$path" "$f"
      n=$((size < 3145728 ? size : 3145728))
      head -c "$n" <&3 | dd of="$f" bs=1M seek=$(((size - n) / 2)) oflag=seek_bytes conv=notrunc \
        status=none
      changed_files=$((changed_files + 1))
      changed_bytes=$((changed_bytes + n))
    fi
  done < <(plan_files)
  exec 3<&-
}

sent_bytes() { awk '{ n += $1 } END { printf "%.0f\n", n }'; }

if [[ -n $driver ]]; then
  echo "== (d) release B: rewriting part of every 50th file"
  make_release_b
  identity_b=$("$publish" release --key "$work/release.key" --source "$work/source-b" \
    --out "$work/routes" --version bench-2 --entry Bin/Game.exe)
  rm -rf "$work/source-b"
  echo "   release $identity_b: $changed_files files, $changed_bytes bytes rewritten"

  update_a_to_b() {  # root output
    "$driver" update --root "$1" --mirror "$mirror" \
      --base-manifest "$work/routes/manifests/$identity.json" \
      --manifest "$work/routes/manifests/$identity_b.json" \
      --key "$work/release.pub" --ca "$ca" | tee "$2"
  }

  # A fresh install has proven its packages while assembling them but holds
  # no seals yet: the update hashes every file it keeps.
  for ((run = 1; run <= runs; run++)); do
    echo "== (d) install A into a new root, then update A -> B in place (run $run of $runs)"
    mkdir "$work/update-cold"
    run_driver install "$work/update-cold" > /dev/null
    settle
    update_a_to_b "$work/update-cold" "$work/update-cold.out"
    note update_cold "$(field wall_seconds "$work/update-cold.out")"
    rm -rf "$work/update-cold"
  done

  # The launcher's content check of an installed client seals its packages;
  # an update after it hashes only what no seal vouches for.
  for ((run = 1; run <= runs; run++)); do
    echo "== (d) install A into a new root, check it, then update A -> B in place (run $run of $runs)"
    rm -rf "$work/update-root"
    mkdir "$work/update-root"
    run_driver install "$work/update-root" > /dev/null
    run_driver repair "$work/update-root" > /dev/null
    log=$work/nginx/access.log
    mark=$(wc -l < "$log")
    settle
    update_a_to_b "$work/update-root" "$work/update.out"
    # nginx writes a request's line once it is done with it; give the last a moment.
    sleep 0.5
    note fetched "$(tail -n +$((mark + 1)) "$log" | sent_bytes)"
    note update "$(field wall_seconds "$work/update.out")"
    note update_rss "$(field peak_rss_kib "$work/update.out")"
  done
  figure[changed]=$(field changed_chunk_bytes "$work/update.out")

  # The update's floor for what it writes: the changed files (what the base
  # folder kept) copied with a SHA-256 and an fsync each, four threads.
  if [[ -n $copier ]]; then
    echo "== (d) four-thread copy of the changed files, a SHA-256 and an fsync per file"
    kept=$work/update-root/versions/$identity
    (cd "$kept" && find . -type f -printf '%P\n') | while read -r path; do
      mkdir -p "$work/changed/$(dirname "$path")"
      cp "$work/update-root/versions/$identity_b/$path" "$work/changed/$path"
    done
    settle
    "$copier" --from "$work/changed" --to "$work/changed-copy" --threads 4 | tee "$work/changed.out"
    figure[changed_copy]=$(field wall_seconds "$work/changed.out")
    rm -rf "$work/changed" "$work/changed-copy"
  fi
fi

# ---- summary -----------------------------------------------------------------

settle_figures
[[ -z ${figure[copy]:-} ]] || figure[durable]=$(sum "${figure[curl_flush]}" "${figure[copy]}")

echo
echo "== results: $files files, $total_bytes bytes, $chunks chunks$( ((runs > 1)) && echo ", median of $runs runs")"
printf '   curl x4          %8s s  %6s MiB/s%s\n' "${figure[curl]}" "$(mibps "$total_bytes" "${figure[curl]}")" \
  "$(runs_of curl)"
printf '   curl x4 + flush  %8s s  %6s MiB/s%s\n' "${figure[curl_flush]}" \
  "$(mibps "$total_bytes" "${figure[curl_flush]}")" "$(runs_of curl_flush)"
printf '   aria2c -x4       %8s s  %6s MiB/s\n' "${figure[aria2]}" "$(mibps "$total_bytes" "${figure[aria2]}")"
if [[ -n $copier ]]; then
  printf '   copy x4 + fsync  %8s s  %6s MiB/s%s\n' "${figure[copy]}" "$(mibps "$total_bytes" "${figure[copy]}")" \
    "$(runs_of copy)"
  printf '   durable floor    %8s s  (curl x4 + flush, then copy x4 + fsync)\n' "${figure[durable]}"
fi
printf '   openssl sha256   %8s s  %6s MiB/s%s\n' "${figure[openssl]}" "$(mibps "$total_bytes" "${figure[openssl]}")" \
  "$(runs_of openssl)"
if [[ -n $driver ]]; then
  rss_mib=$(awk -v k="${figure[rss]}" 'BEGIN { printf "%.1f", k / 1024 }')
  printf '   install          %8s s  %6s MiB/s  (download phase %s s, verify phase %s s)%s\n' \
    "${figure[install]}" "$(mibps "$total_bytes" "${figure[install]}")" \
    "${figure[install_download]:-n/a}" "${figure[install_verify]:-n/a}" "$(runs_of install)"
  printf '   repair           %8s s  %6s MiB/s%s\n' "${figure[repair]}" "$(mibps "$total_bytes" "${figure[repair]}")" \
    "$(runs_of repair)"
  echo "   (a) install / curl x4           = $(ratio "${figure[install]}" "${figure[curl]}")   (goal <= 2.5, aim 1.5)"
  echo "       install / curl x4 + flush   = $(ratio "${figure[install]}" "${figure[curl_flush]}")"
  if [[ -n $copier ]]; then
    echo "       install / durable floor     = $(ratio "${figure[install]}" "${figure[durable]}")   (goal <= 1.3)"
    echo "       install / copy x4 + fsync   = $(ratio "${figure[install]}" "${figure[copy]}")"
  fi
  echo "       install / aria2c            = $(ratio "${figure[install]}" "${figure[aria2]}")"
  if [[ -n ${figure[install_download]} ]]; then
    echo "       download phase / curl x4 + flush = $(ratio "${figure[install_download]}" "${figure[curl_flush]}")"
  fi
  if [[ -n $copier && -n ${figure[install_verify]} ]]; then
    echo "       verify phase / copy x4 + fsync   = $(ratio "${figure[install_verify]}" "${figure[copy]}")"
  fi
  echo "   (b) repair / openssl            = $(ratio "${figure[repair]}" "${figure[openssl]}")   (goal <= 0.5)"
  echo "   (c) install peak RSS            = $rss_mib MiB   (goal <= 64)"
  echo "       repair peak RSS             = $(awk -v k="${figure[repair_rss]}" 'BEGIN { printf "%.1f", k / 1024 }') MiB   (goal <= 64)"
  percent() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.1f%%", 100 * a / b; else print "n/a" }'; }
  printf '   update A -> B    %8s s  (%s files partly rewritten; checked install)%s\n' \
    "${figure[update]}" "$changed_files" "$(runs_of update)"
  printf '   update A -> B    %8s s  (fresh install, no seals yet)%s\n' "${figure[update_cold]}" \
    "$(runs_of update_cold)"
  if [[ -n ${figure[changed_copy]:-} ]]; then
    printf '   changed files    %8s s  (copy x4 + SHA-256 + fsync of what the update assembles)\n' \
      "${figure[changed_copy]}"
  fi
  printf '   openssl x4       %8s s  (the release hashed by four processes: the fresh update hashes as much)%s\n' \
    "${figure[openssl4]}" "$(runs_of openssl4)"
  echo "   (d) update / install            = $(percent "${figure[update]}" "${figure[install]}")   (goal <= 5%)"
  echo "       same, fresh install         = $(percent "${figure[update_cold]}" "${figure[install]}")   (goal <= 10%)"
  echo "       bytes fetched               = ${figure[fetched]}"
  echo "       changed-chunk bytes         = ${figure[changed]}   (goal: equal to bytes fetched)"
  echo "       update peak RSS             = $(awk -v k="${figure[update_rss]}" 'BEGIN { printf "%.1f", k / 1024 }') MiB   (goal <= 64)"
else
  echo "   install_bench not built: install, repair and peak RSS not measured"
fi
