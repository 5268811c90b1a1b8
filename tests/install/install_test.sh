#!/usr/bin/env bash
# Installs the build into a temporary prefix and uses the installation as a user would: the
# drivers it registered, the unit it wrote, and a small client built once through pkg-config
# and once through the CMake package, each starting the installed server on demand. Then the
# driver registration again as a user without root, which must stay out of the system root.
#   install_test.sh BUILD_DIR TESTS_SOURCE_DIR VERIFY_UNIT_SCRIPT SYSTEM_REGISTRY_ROOT
set -euo pipefail
build="$1"
here="$2"
verify_unit="$3"
system_root="$4"

work="$(mktemp -d)"
# The processes running a program of the installation (procps may not be installed).
installed_processes() {
  local exe
  for process in /proc/[0-9]*; do
    exe="$(readlink "$process/exe" 2>/dev/null)" || continue
    case "$exe" in "$work/prefix/bin/"*) echo "${process#/proc/} $exe" ;; esac
  done
}
cleanup() {
  # A server left behind by a failed step must not outlive the test.
  installed_processes | while read -r pid _; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
chmod 755 "$work"
prefix="$work/prefix"

step() { echo "== $*"; }
fail() {
  echo "FAILED: $*" >&2
  if [ -f "$XDG_STATE_HOME/zavo/server.log" ]; then
    echo "-- server log:" >&2
    cat "$XDG_STATE_HOME/zavo/server.log" >&2
  fi
  exit 1
}

export ZAVO_REGISTRY_ROOT="$work/registry"
export XDG_CONFIG_HOME="$work/config"
export XDG_STATE_HOME="$work/state"
export QT_QPA_PLATFORM=offscreen
unset ZAVO_SERVER_PROGRAM ZAVO_SYSTEM_REGISTRY_ROOT

step "cmake --install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || {
  cat "$work/install.log"
  fail "cmake --install"
}
grep -q "Registered: ZAVO Simulator (in $ZAVO_REGISTRY_ROOT)" "$work/install.log" ||
  fail "the simulator was not registered: $(cat "$work/install.log")"

step "the registration names the installed plug-in"
shown="$("$prefix/bin/zavo-registry" show "ZAVO Simulator")"
echo "$shown"
grep -q "$prefix/.*libzavo_simulator.so" <<<"$shown" ||
  fail "zavo-registry show does not name the installed library"
"$prefix/bin/zavo-registry" use "ZAVO Simulator"

step "every program has its manual page"
for program in zavo-serverd zavo-registry zavo-info zavo-top zavo-play zavo-record zavo-tone \
  zavo-latency zavo-alsa-devices zavo-jack; do
  page="$prefix/share/man/man1/$program.1"
  [ -x "$prefix/bin/$program" ] || fail "$program was not installed"
  # help2man writes each option's dashes as \-.
  grep -q '^\.SH NAME' "$page" && grep -qF -- '\-\-version' "$page" ||
    fail "no manual page $page made from the program's help"
done

step "the unit runs the installed program"
unit="$prefix/lib/systemd/user/zavo-server.service"
grep -qx "ExecStart=$prefix/bin/zavo-serverd --keep-serving" "$unit" ||
  fail "the unit's ExecStart: $(grep ExecStart "$unit")"
status=0
"$verify_unit" "$unit" || status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 77 ] || fail "systemd-analyze verify on the installed unit"

# Runs a client; while it is attached, the server it started must be the installed one
# (the configured prefix is elsewhere, so only a library that finds the server beside
# itself gets there).
run_client() {
  local program="$1" output="" line
  coproc CLIENT { "$program"; }
  while IFS= read -r -t 30 line <&"${CLIENT[0]}"; do
    output+="$line"$'\n'
    [[ "$line" == cycles:* ]] && break
  done
  printf '%s' "$output"
  local processes
  processes="$(installed_processes)"
  echo go >&"${CLIENT[1]}"
  wait "$CLIENT_PID" || fail "$program failed"
  grep -qx "driver: ZAVO Simulator" <<<"$output" || fail "$program saw another driver"
  grep -qx "cycles: 50" <<<"$output" || fail "$program got no audio cycles"
  grep -q " $prefix/bin/zavo-server\$" <<<"$processes" ||
    fail "the server running for $program was not the installed one"
  # The window program ends once its last client has left; the next client starts it again.
  for _ in $(seq 100); do
    [ -z "$(installed_processes)" ] && return 0
    sleep 0.1
  done
  fail "the installed server did not end after its last client left"
}

step "a client built through pkg-config"
pc="$(dirname "$(find "$prefix" -name zavoclient.pc)")"
export PKG_CONFIG_PATH="$pc"
libdir="$(pkg-config --variable=libdir zavoclient)"
[ -f "$libdir/libzavoclient.so" ] || fail "pkg-config's libdir $libdir has no library"
# shellcheck disable=SC2046 # pkg-config's words are meant to split
cc -o "$work/pc_client" "$here/client/install_client.c" $(pkg-config --cflags --libs zavoclient) \
  -Wl,-rpath,"$libdir" || fail "building through pkg-config"
run_client "$work/pc_client"
[ -s "$XDG_STATE_HOME/zavo/server.log" ] ||
  fail "the server started on demand wrote no log to the state directory"

step "a client built through find_package(ZavoClient)"
cmake -S "$here/client" -B "$work/cmake_client" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null ||
  fail "configuring with the CMake package"
cmake --build "$work/cmake_client" >/dev/null || fail "building with Zavo::client"
run_client "$work/cmake_client/install_client"

step "a JACK program through the installed zavo-jack"
jackdir="$("$prefix/bin/zavo-jack" --print-library-dir)"
case "$jackdir" in "$prefix"/*) ;; *) fail "zavo-jack names $jackdir, outside the installation" ;; esac
[ -f "$jackdir/libjack.so.0" ] || fail "zavo-jack names $jackdir, which has no libjack.so.0"
# It starts the installed server on demand, plays until it is interrupted, and ends cleanly.
status=0
timeout -s INT 3 "$prefix/bin/zavo-jack" jack_simple_client >"$work/jack.log" 2>&1 || status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 124 ] || fail "jack_simple_client: $(cat "$work/jack.log")"
grep -q "Client jack_simple_client attached." "$XDG_STATE_HOME/zavo/server.log" ||
  fail "jack_simple_client did not attach: $(tail -5 "$XDG_STATE_HOME/zavo/server.log")"
for _ in $(seq 100); do
  [ -z "$(installed_processes)" ] && break
  sleep 0.1
done

step "installing without root registers the drivers in the user's own root"
if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null; then
  echo "not run as root (or no setpriv): the installation above was already made without root"
  exit 0
fi
home="$work/home"
mkdir -p "$home"
chown 65534:65534 "$home"
before="$(find "$system_root" -printf '%p %T@\n' 2>/dev/null | sort || true)"
output="$(env -i PATH="$PATH" HOME="$home" \
  setpriv --reuid=65534 --regid=65534 --clear-groups \
  cmake -DCMAKE_INSTALL_PREFIX="$prefix" -P "$build/dist/register-drivers.cmake" 2>&1)" ||
  fail "the registration as a user: $output"
echo "$output"
grep -q "Could not register" <<<"$output" && fail "the registration as a user failed"
[ -f "$home/.config/zavo/registry/software/zavo/ZAVO Simulator/clsid" ] ||
  fail "the user's registry root holds no simulator"
after="$(find "$system_root" -printf '%p %T@\n' 2>/dev/null | sort || true)"
[ "$before" = "$after" ] || fail "the system root $system_root was changed"
echo "all good"
