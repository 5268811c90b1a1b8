#!/usr/bin/env bash
# Takes a screenshot of the server window with two clients attached, under Xvfb, into
# docs/screenshot.png. Uses the build in build/ (or $ZAVO_BUILD_DIR), bringing what it runs
# up to date first.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZAVO_BUILD_DIR:-$root/build}"
out="${1:-$root/docs/screenshot.png}"

need=()
for p in xvfb x11-apps x11-utils imagemagick; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if ((${#need[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi
# The clients are the tests' test_client: tests and the window must be on in the build,
# whatever configured it last.
ZAVO_BUILD_TARGETS="zavo-server zavo-registry zavo-info zavo_simulator test_client" \
  "$root/scripts/build.sh" -DZAVO_BUILD_TESTS=ON -DZAVO_BUILD_UI=ON >/dev/null

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export ZAVO_NAMESPACE="screenshot$$"
export ZAVO_REGISTRY_ROOT="$work/registry"
export XDG_CONFIG_HOME="$work/config"
mkdir -p "$XDG_CONFIG_HOME/Vandrell"
printf '[driver]\ndriverName=ZAVO Simulator\n' >"$XDG_CONFIG_HOME/Vandrell/ZAVO Server.ini"
"$build/tools/zavo-registry/zavo-registry" add "ZAVO Simulator" --description "ZAVO Simulator" \
  --clsid "{2A5F0C1E-7A10-4C3B-9E55-5A41564F5349}" \
  --library "$build/plugins/simulator/libzavo_simulator.so" >/dev/null

display=":$((90 + RANDOM % 9))"
Xvfb "$display" -screen 0 800x700x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY="$display"
unset WAYLAND_DISPLAY QT_QPA_PLATFORM
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done

"$build/app/zavo-server" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do "$build/tools/zavo-info/zavo-info" >/dev/null 2>&1 && break; sleep 0.1; done
client="$build/tests/support/test_client"
"$client" --no-start --name "Studio Mixer" attach channels 0,1 0,1 start sleep 8000 detach >>"$work/clients.log" 2>&1 &
pids+=($!)
"$client" --no-start --name "Drum Machine" attach channels 0 0 sleep 8000 detach >>"$work/clients.log" 2>&1 &
pids+=($!)
sleep 3  # the table shows the clients at the latest on its 1.1 s refresh

convert=/usr/bin/convert
[ -x /usr/bin/convert-im6.q16 ] && convert=/usr/bin/convert-im6.q16
mkdir -p "$(dirname "$out")"
xwd -silent -display "$display" -name "ZAVO Multi Server" | "$convert" xwd:- "png:$out"
cat "$work/clients.log" >&2 || true
echo "Screenshot written to $out"
