#!/usr/bin/env bash
# Installs the build as users do and uses the installation from a fresh login shell (only
# HOME, USER, LOGNAME and SHELL set; PATH from the login scripts), with a home made from
# /etc/skel that holds no ALSA configuration, so that alsa-lib and systemd read exactly what
# they read for a new user:
#
#   1. a user without root into ~/.local, plus the one documented command zavo-alsa-setup:
#      the manual pages, the user unit where `systemd-analyze --user unit-paths` looks, the
#      drivers in the user's own registry root, `aplay -D zavo` (and `aplay` once zavo is the
#      default), the server it starts on demand being the installed zavo-serverd, and a
#      client built through pkg-config and one through the CMake package;
#   2. root into /usr/local: `aplay -D zavo` works for a user at once, the unit is where
#      systemd looks.
#
# Installing as root must not change the machine: it runs in a private mount namespace with
# scratch layers over /usr/local and /etc (and a /dev/shm of its own), so that alsa-lib and
# systemd still read their real paths. Root gets one with `unshare --mount` and runs step 1
# in it too, as the user nobody; anyone else runs step 1 as themselves and gets the namespace
# for step 2 with `unshare --mount --map-root-user`. Where the kernel refuses the namespace
# the test says so and is skipped (exit 77), after step 1 where that could run.
#
#   install_test.sh BUILD_DIR TESTS_SOURCE_DIR VERIFY_UNIT_SCRIPT
set -euo pipefail

if [ "${1:-}" = "--in-namespace" ]; then
  shift
  phase="in-namespace"
else
  phase="outside"
fi
build="$1"
here="$2"
verify_unit="$3"
script="$(readlink -f "$0")"

step() { echo "== $*"; }
fail() {
  echo "FAILED: $*" >&2
  for log in "${last_log:-}"; do
    if [ -n "$log" ] && [ -f "$log" ]; then
      echo "-- server log $log:" >&2
      cat "$log" >&2
    fi
  done
  exit 1
}

# --- what both steps use -------------------------------------------------------------------

# The user the steps run as: nobody when root runs the test, else the one who runs it.
as_nobody="${ZAVO_INSTALL_TEST_AS_NOBODY:-0}"

# A new home as an account gets it: /etc/skel, nothing else.
new_home() {
  local home="$1"
  mkdir -p "$home"
  cp -rT /etc/skel "$home"
  [ "$as_nobody" -eq 1 ] && chown -R 65534:65534 "$home"
  return 0
}

# Runs a command in a fresh login shell of the user with HOME $home.
as_user() {
  local home="$1" command="$2" name
  local isolation=()
  # Where /dev/shm is shared with the machine, the test's objects get names of their own.
  [ -n "${shared_shm:-}" ] && isolation=("ZAVO_NAMESPACE=${ZAVO_NAMESPACE:-tinstall}")
  if [ "$as_nobody" -eq 1 ]; then
    name=nobody
    (cd "$home" && setpriv --reuid=65534 --regid=65534 --clear-groups \
      env -i HOME="$home" USER="$name" LOGNAME="$name" SHELL=/bin/bash "${isolation[@]}" \
      bash -l -c "$command")
  else
    name="$(id -un)"
    (cd "$home" && env -i HOME="$home" USER="$name" LOGNAME="$name" SHELL=/bin/bash \
      "${isolation[@]}" bash -l -c "$command")
  fi
}

# The server a client started for the user: its log, the program it names, and its end.
server_log() { echo "$1/.local/state/zavo/server.log"; }
wait_for_line() {
  local file="$1" line="$2"
  for _ in $(seq 200); do
    grep -qF -- "$line" "$file" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "no line '$line' in $file"
}
# Ends the user's server (it would linger a few seconds), by its process id from the log.
end_server() {
  local log="$1" pid
  pid="$(sed -n 's/.*zavo-serverd: version [^,]*, process \([0-9]*\).*/\1/p' "$log" | tail -1)"
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 200); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.05
  done
  fail "the server $pid did not end on SIGTERM"
}

# Plays the tone through `device` (empty: the default device) and checks that it reached the
# simulated device: the capture holds a tone at least as long and about as loud.
play_tone() {
  local home="$1" device="$2" capture="$home/capture-$RANDOM.wav"
  as_user "$home" "zavo-registry set 'ZAVO Simulator' capture '$capture' >/dev/null" ||
    fail "zavo-registry set capture"
  local log
  log="$(server_log "$home")"
  last_log="$log"
  local before=0
  [ -f "$log" ] && before="$(grep -c "ZAVO driver closed." "$log" || true)"
  local output
  output="$(as_user "$home" "aplay -q ${device:+-D $device} '$tones/tone.wav' 2>&1")" ||
    fail "aplay ${device:+-D $device}: $output"
  [ -z "$output" ] || fail "aplay ${device:+-D $device} said: $output"
  for _ in $(seq 200); do
    [ "$(grep -c "ZAVO driver closed." "$log" 2>/dev/null || true)" -gt "$before" ] && break
    sleep 0.05
  done
  local duration loudest
  duration="$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$capture")" ||
    fail "no capture of what aplay played"
  loudest="$(loudest_of "$capture")"
  echo "   captured ${duration} s, loudest ${loudest} dB (the tone: $tone_loudest dB)"
  awk -v d="$duration" 'BEGIN { exit !(d >= 1.0) }' || fail "the capture is ${duration} s long"
  awk -v l="$loudest" -v t="$tone_loudest" 'BEGIN { exit !(l != "-inf" && l > t - 1 && l < t + 1) }' ||
    fail "the capture's loudest sample is ${loudest} dB: the tone did not arrive"
}

# The loudest sample of a sound file, in dB of full scale.
loudest_of() {
  ffmpeg -hide_banner -nostats -i "$1" -af volumedetect -f null - 2>&1 |
    sed -n 's/.*max_volume: \(-*[0-9.inf]*\) dB.*/\1/p'
}

# --- 1. a user without root into ~/.local --------------------------------------------------
user_install() {
  local home="$work/user-home"
  new_home "$home"
  local prefix="$home/.local" log
  log="$(server_log "$home")"
  step "as $( [ "$as_nobody" -eq 1 ] && echo nobody || id -un ): cmake --install into ~/.local"
  local output
  output="$(as_user "$home" "cmake --install '$build' --prefix ~/.local 2>&1")" ||
    fail "cmake --install --prefix ~/.local: $output"
  grep -q "run $prefix/bin/zavo-alsa-setup to make it known" <<<"$output" ||
    fail "the install did not name zavo-alsa-setup: $output"
  grep -q "Registered: ZAVO Simulator (in your own registry root)" <<<"$output" ||
    fail "the simulator was not registered: $output"
  [ -f "$home/.config/zavo/registry/software/zavo/ZAVO Simulator/clsid" ] ||
    fail "the user's registry root holds no simulator"

  step "every program has its manual page, with examples and exit status"
  local programs=(zavo-serverd zavo-registry zavo-info zavo-top zavo-play zavo-record zavo-tone
    zavo-latency zavo-alsa-devices zavo-alsa-setup zavo-jack)
  [ -x "$prefix/bin/zavo-server" ] && programs+=(zavo-server)
  for program in "${programs[@]}"; do
    local page="$prefix/share/man/man1/$program.1"
    [ -x "$prefix/bin/$program" ] || fail "$program was not installed"
    # help2man writes each option's dashes as \-.
    grep -q '^\.SH NAME' "$page" && grep -qF -- '\-\-version' "$page" ||
      fail "no manual page $page made from the program's help"
    for section in EXAMPLES "EXIT STATUS"; do
      grep -q "^\.SH \"\?$section" "$page" || fail "$page has no $section"
    done
    if command -v man >/dev/null; then
      as_user "$home" "man -P cat $program 2>/dev/null | grep -q EXAMPLES" ||
        fail "man $program in a login shell does not find the page"
    fi
  done

  step "the user unit lies where systemd looks, and runs the installed program"
  check_unit "$home" "$prefix/share/systemd/user/zavo-server.service" "$prefix/bin/zavo-serverd"

  step "the ALSA module finds the client library by itself"
  local module
  module="$(find "$prefix" -name libasound_module_pcm_zavo.so)"
  objdump -p "$module" | grep -qE 'RUNPATH +\$ORIGIN/\.\./?$' ||
    fail "the module has no run path to the client library: $(objdump -p "$module" | grep PATH)"
  grep -qF "lib \"$module\"" "$prefix/share/alsa/alsa.conf.d/60-zavo.conf" ||
    fail "the snippet does not name the installed module"

  step "the one command: zavo-alsa-setup"
  output="$(as_user "$home" "zavo-alsa-setup </dev/null")" || fail "zavo-alsa-setup: $output"
  echo "$output"
  grep -q "Added the ALSA device zavo in $home/.asoundrc" <<<"$output" ||
    fail "zavo-alsa-setup said: $output"
  as_user "$home" "zavo-registry use 'ZAVO Simulator' >/dev/null" || fail "zavo-registry use"

  step "aplay -D zavo in a fresh login shell"
  play_tone "$home" zavo
  head -1 "$log" | grep -q " $prefix/bin/zavo-serverd started on demand by aplay " ||
    fail "the server started on demand was not the installed zavo-serverd: $(head -1 "$log")"
  ! grep -q "Unexpected message" "$log" || fail "the server's log has unstamped lines"

  step "zavo-alsa-setup --default, then aplay without a device"
  output="$(as_user "$home" "zavo-alsa-setup --default")" || fail "zavo-alsa-setup --default"
  grep -q "zavo is the default device of your ALSA programs" <<<"$output" ||
    fail "zavo-alsa-setup --default said: $output"
  [ "$(grep -c "ALSA device zavo" "$home/.asoundrc")" -eq 1 ] ||
    fail "a second run wrote a second block: $(cat "$home/.asoundrc")"
  play_tone "$home" ""
  [ "$(grep -c " started on demand by " "$log")" -eq 1 ] ||
    fail "the second player started a server of its own although the first lingered"

  step "clients built through pkg-config and the CMake package start the installed server"
  end_server "$log"
  local pc
  pc="$(dirname "$(find "$prefix" -name zavoclient.pc)")"
  as_user "$home" "cc -o pc_client '$here/client/install_client.c' \
    \$(PKG_CONFIG_PATH='$pc' pkg-config --cflags --libs zavoclient) \
    -Wl,-rpath,\$(PKG_CONFIG_PATH='$pc' pkg-config --variable=libdir zavoclient)" ||
    fail "building through pkg-config"
  run_client "$home" ./pc_client "$prefix" "$log"
  end_server "$log"
  as_user "$home" "cmake -S '$here/client' -B cmake_client -DCMAKE_PREFIX_PATH='$prefix' \
    >/dev/null && cmake --build cmake_client >/dev/null" || fail "building with Zavo::client"
  run_client "$home" ./cmake_client/install_client "$prefix" "$log"
  end_server "$log"

  step "a JACK program through the installed zavo-jack"
  local jackdir
  jackdir="$(as_user "$home" "zavo-jack --print-library-dir")" || fail "zavo-jack --print-library-dir"
  case "$jackdir" in "$prefix"/*) ;; *) fail "zavo-jack names $jackdir, outside the installation" ;; esac
  [ -f "$jackdir/libjack.so.0" ] || fail "zavo-jack names $jackdir, which has no libjack.so.0"
  # It starts the installed server on demand, plays until it is interrupted, and ends cleanly.
  local status=0
  as_user "$home" "timeout -s INT 3 zavo-jack jack_simple_client >jack.log 2>&1" || status=$?
  [ "$status" -eq 0 ] || [ "$status" -eq 124 ] || fail "jack_simple_client: $(cat "$home/jack.log")"
  grep -q "Client jack_simple_client attached." "$log" ||
    fail "jack_simple_client did not attach: $(tail -5 "$log")"
  end_server "$log"
}

run_client() {
  local home="$1" program="$2" prefix="$3" log="$4" output
  output="$(as_user "$home" "$program </dev/null")" || fail "$program failed: $output"
  printf '%s\n' "$output"
  grep -qx "driver: ZAVO Simulator" <<<"$output" || fail "$program saw another driver"
  grep -qx "cycles: 50" <<<"$output" || fail "$program got no audio cycles"
  tail -n +"$(grep -n " started on demand by " "$log" | tail -1 | cut -d: -f1)" "$log" |
    head -1 | grep -q " $prefix/bin/zavo-serverd started on demand by " ||
    fail "the server started for $program was not the installed one"
}

check_unit() {
  local home="$1" unit="$2" program="$3"
  [ -f "$unit" ] || fail "no unit at $unit"
  as_user "$home" "systemd-analyze --user unit-paths" | grep -qx "$(dirname "$unit")" ||
    fail "systemd does not look into $(dirname "$unit") for user units"
  grep -qx "ExecStart=$program --keep-serving" "$unit" ||
    fail "the unit's ExecStart: $(grep ExecStart "$unit")"
  local status=0
  "$verify_unit" "$unit" || status=$?
  [ "$status" -eq 0 ] || [ "$status" -eq 77 ] || fail "systemd-analyze verify on $unit"
}

# --- 2. root into /usr/local ---------------------------------------------------------------
root_install() {
  step "as root: cmake --install into /usr/local"
  local output
  output="$(env -i PATH="$PATH" HOME="$work/root-home" cmake --install "$build" --prefix /usr/local 2>&1)" ||
    fail "cmake --install as root: $output"
  local link=/etc/alsa/conf.d/60-zavo.conf
  [ "$(readlink "$link")" = /usr/local/share/alsa/alsa.conf.d/60-zavo.conf ] ||
    fail "$link does not lead to the installed snippet: $(ls -l "$link" 2>&1)"
  [ -f "/etc/zavo/registry/software/zavo/ZAVO Simulator/clsid" ] ||
    fail "the drivers were not registered in the system root: $output"

  local home="$work/root-user-home"
  new_home "$home"
  step "the user unit lies where systemd looks"
  check_unit "$home" /usr/local/lib/systemd/user/zavo-server.service /usr/local/bin/zavo-serverd

  step "a user's aplay -D zavo in a fresh login shell, with nothing but the install"
  as_user "$home" "zavo-registry use 'ZAVO Simulator' >/dev/null" || fail "zavo-registry use"
  play_tone "$home" zavo
  head -1 "$(server_log "$home")" | grep -q " /usr/local/bin/zavo-serverd started on demand by aplay " ||
    fail "the server started on demand was not /usr/local/bin/zavo-serverd"
  end_server "$(server_log "$home")"
}

# Scratch layers over what an installation as root writes, and a /dev/shm of our own.
private_layers() {
  mkdir -p "$work/layers"
  mount -t tmpfs tmpfs "$work/layers"
  if [ "$(awk '{print $2; exit}' /proc/self/uid_map)" = "0" ]; then
    # Root: a writable layer over the machine's own directories.
    for directory in /etc /usr/local; do
      local name="${directory//\//_}"
      mkdir -p "$work/layers/$name-upper" "$work/layers/$name-work"
      mount -t overlay overlay \
        -o "lowerdir=$directory,upperdir=$work/layers/$name-upper,workdir=$work/layers/$name-work" \
        "$directory"
    done
  else
    # The root of a user namespace may not write the machine's directories, not even through
    # a layer: a copy of /etc (what it may read of it) and an empty /usr/local instead.
    cp -rP --preserve=mode,timestamps,links /etc "$work/layers/etc" 2>/dev/null || true
    mount --bind "$work/layers/etc" /etc
    mount -t tmpfs tmpfs /usr/local
  fi
  mount -t tmpfs -o mode=1777 tmpfs /dev/shm
  chmod 755 "$work/layers"
}

if [ "$phase" = "in-namespace" ]; then
  work="$ZAVO_INSTALL_TEST_WORK"
  tones="$work"
  tone_loudest="$(loudest_of "$tones/tone.wav")"
  private_layers
  # An installation writes its manifest into the build tree: in here, into a file of the
  # namespace's own (which nobody, too, may write), so that the tree keeps what it had. A
  # tree never installed from gets an empty one to mount over (as on a fresh clone).
  [ -f "$build/install_manifest.txt" ] || : >"$build/install_manifest.txt"
  touch "$work/layers/manifest"
  [ "$as_nobody" -eq 1 ] && chown 65534:65534 "$work/layers/manifest"
  mount --bind "$work/layers/manifest" "$build/install_manifest.txt"
  root_install
  [ "$as_nobody" -eq 1 ] && user_install
  exit 0
fi

work="$(mktemp -d)"
chmod 755 "$work"
trap 'rm -rf "$work"' EXIT
tones="$work"
ffmpeg -hide_banner -loglevel error -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=1" \
  -af volume=0.5 -ac 2 "$work/tone.wav"
chmod 644 "$work/tone.wav"
tone_loudest="$(loudest_of "$tones/tone.wav")"
export ZAVO_INSTALL_TEST_WORK="$work"

if [ "$(id -u)" -eq 0 ]; then
  # Both steps in one private namespace, the user's as nobody.
  if ! problem="$(unshare --mount --propagation private true 2>&1)"; then
    echo "SKIPPED: the kernel refuses root a mount namespace ($problem); nothing was installed"
    exit 77
  fi
  ZAVO_INSTALL_TEST_AS_NOBODY=1 unshare --mount --propagation private -- \
    "$script" --in-namespace "$build" "$here" "$verify_unit"
  echo "all good"
  exit 0
fi

# Anyone else: step 1 as themselves, with the machine's /dev/shm; step 2 as the root of a user
# namespace.
shared_shm=1
user_install
if ! problem="$(unshare --mount --map-root-user --propagation private true 2>&1)"; then
  echo "SKIPPED the install as root: the kernel refuses a user namespace ($problem)"
  exit 77
fi
unshare --mount --map-root-user --propagation private -- \
  "$script" --in-namespace "$build" "$here" "$verify_unit"
echo "all good"
