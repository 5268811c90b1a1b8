#!/usr/bin/env bash
# Installs what is missing, builds, registers the bundled simulated device in a registry
# root inside the project, makes it the chosen driver unless one is stored, and starts the
# server. Without a display it runs on Qt's offscreen platform (headless).
#   run-server.sh --headless [OPTIONS]   starts zavo-serverd (no window) with OPTIONS instead,
#                                        e.g. --keep-serving
set -euo pipefail
headless=0
if [ "${1:-}" = "--headless" ]; then
  headless=1
  shift
fi
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ZAVO_BUILD_DIR:-$root/build}"
"$root/scripts/install-deps.sh"
# Only what the server needs is built; the build directory is shared with scripts/test.sh,
# so no option that the tests rely on is switched off here.
ZAVO_BUILD_TARGETS="zavo-server zavo-serverd zavo-registry zavo_simulator" \
  "$root/scripts/build.sh" -DZAVO_BUILD_UI=ON -DZAVO_SANITIZE=

export ZAVO_REGISTRY_ROOT="${ZAVO_REGISTRY_ROOT:-$root/.registry}"
"$build/tools/zavo-registry/zavo-registry" add "ZAVO Simulator" \
  --description "ZAVO Simulator" \
  --clsid "{2A5F0C1E-7A10-4C3B-9E55-5A41564F5349}" \
  --library "$build/plugins/simulator/libzavo_simulator.so" --force >/dev/null

settings="${XDG_CONFIG_HOME:-$HOME/.config}/Vandrell/ZAVO Server.ini"
if ! grep -qs '^driverName=.' "$settings"; then
  mkdir -p "$(dirname "$settings")"
  printf '[driver]\ndriverName=ZAVO Simulator\n' >>"$settings"
fi

echo "Registry root: $ZAVO_REGISTRY_ROOT"
if ((headless)); then
  exec "$build/daemon/zavo-serverd" "$@"
fi
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: the server runs headless (Qt offscreen platform)."
fi
exec "$build/app/zavo-server"
