#!/usr/bin/env bash
# CPU and first-frame time of screen capture on Wayland (ScreenCast portal + PipeWire, on
# the headless test session, with a moving client and with a still screen) beside X11
# (XShm on Xvfb), through the same probe (tests/native/portal_probe) at the same settings.
# CPU: the capturing process (grab, conversion, x264) in % of one core, and the display
# side (sway + xdg-desktop-portal-wlr + PipeWire, or Xvfb) over the same time.
# First frame: from the start call to the first encoded unit.
# Usage: bench/wayland.sh [SECONDS]   (BUILD_DIR: the build holding the probe; root)
#
# Measured on one of the 2-core development machines (RelWithDebInfo, 8 s per row, other
# builds running: load 7-14; figures vary by about +-10 %):
#   path (1920x1080 -> WxH@60)      cpu % display cpu %   first ms  units/s
#   portal, moving, 1920x1080        33.9          9.6        209     58.9
#   portal, still, 1920x1080         24.9          1.1        311     55.9
#   x11 (XShm), 1920x1080            32.3          4.4        246     55.8
#   portal, moving, 960x540          17.5          9.1        511     57.2
#   portal, still, 960x540            9.1          0.6        289     58.2
#   x11 (XShm), 960x540              17.3          4.7        291     57.2
# The portal path costs about what XShm does while the screen moves (PipeWire converts on
# arrival instead of on every tick) and less when it is still (repeats are not converted
# again); the compositor side (sway + portal + PipeWire, software renderer) adds about 9 %.
# First frame includes the portal session (token, no dialog): 0.2-0.5 s, like X11's 0.25-0.3 s.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
SECS=${1:-10}
probe=$PWD/$BUILD_DIR/tests/native/portal_probe
[[ -x $probe ]] || { echo "no $probe (cmake --build $BUILD_DIR --target portal_probe)"; exit 1; }
tmp=$(mktemp -d)
chmod 711 "$tmp"
session=tests/support/wayland_session.sh
cleanup() { "$session" stop "$tmp/s" 2>/dev/null || true; [[ -n ${xvfb:-} ]] && kill "$xvfb" 2>/dev/null; rm -rf "$tmp"; }
trap cleanup EXIT

ticks() { local t=0 p; for p in "$@"; do [[ -r /proc/$p/stat ]] && t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done; echo $t; }
hz=$(getconf CLK_TCK)

# report LABEL OUTPUT-FILE TICKS-BEFORE TICKS-AFTER
report() {
  local cpu_ms run_ms first units
  read -r cpu_ms run_ms < <(sed -n 's/.*probe: cpu \([0-9]*\) ms over \([0-9]*\) ms running.*/\1 \2/p' "$2")
  first=$(sed -n 's/.*probe: first unit after \([0-9]*\) ms.*/\1/p' "$2")
  units=$(wc -l <"$3")
  local server=$(( ($5 - $4) * 1000 / hz ))
  printf '%-28s %8.1f %12.1f %10s %8.1f\n' "$1" "$(echo "$cpu_ms * 100 / $run_ms" | bc -l)" \
    "$(echo "$server * 100 / $run_ms" | bc -l)" "${first:-?}" "$(echo "$units * 1000 / $run_ms" | bc -l)"
}

printf '%-28s %8s %12s %10s %8s\n' "path (1920x1080 -> WxH@60)" "cpu %" "display cpu %" "first ms" "units/s"
"$session" start "$tmp/s" 2>/dev/null
server_pids=$(cat "$tmp/s/pids/sway" "$tmp/s/pids/portal-wlr" "$tmp/s/pids/pipewire")
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$tmp/display" >/dev/null 2>&1 & xvfb=$!
for _ in $(seq 100); do [[ -s $tmp/display ]] && break; sleep 0.1; done
display=":$(tr -d '\n' <"$tmp/display")"
for size in "1920 1080" "960 540"; do
  set -- $size
  for mode in moving still; do
    out="$tmp/s/home/$mode-$1"
    "$session" exec "$tmp/s" -- mkdir -p "$out"
    "$session" client "$tmp/s" "$([[ $mode == moving ]] && echo start || echo stop)"
    before=$(ticks $server_pids)
    "$session" exec "$tmp/s" -- "$probe" capture "$out" "$1" "$2" 60 "$SECS" >"$tmp/log" 2>&1
    after=$(ticks $server_pids)
    report "portal, $mode, ${1}x$2" "$tmp/log" "$out/units.tsv" "$before" "$after"
  done
  out="$tmp/x11-$1"; mkdir -p "$out"
  before=$(ticks $xvfb)
  env -u WAYLAND_DISPLAY -u XDG_SESSION_TYPE DISPLAY=$display TRELLICAST_CAPTURE=x11 \
    "$probe" capture "$out" "$1" "$2" 60 "$SECS" >"$tmp/log" 2>&1
  after=$(ticks $xvfb)
  report "x11 (XShm), ${1}x$2" "$tmp/log" "$out/units.tsv" "$before" "$after"
done
echo "(machine load: $(cut -d' ' -f1-3 /proc/loadavg))"
