#!/bin/bash
# A private, headless Wayland desktop session for tests and for trying things by hand:
# its own D-Bus session bus, PipeWire + WirePlumber + pipewire-pulse (a null sink as the
# default output), sway on the headless backend with the software renderer, and the
# ScreenCast portal (xdg-desktop-portal + xdg-desktop-portal-wlr) with a chooser that
# needs no human. Sway refuses to run as root, so as root the session runs as the system
# user trellicast-wl; as any other user it runs as that user.
#
#   wayland_session.sh start DIR            start a session whose state lives in DIR
#   wayland_session.sh stop DIR             end it (every process that runs in it)
#   wayland_session.sh exec DIR -- CMD...   run CMD as the session's user, in its environment
#   wayland_session.sh shell DIR            an interactive shell in the session
#   wayland_session.sh chooser DIR none|deny   the portal's chooser: pick HEADLESS-1, or refuse
#   wayland_session.sh chooser DIR ask [SECONDS] [no-token]
#                                           a chooser "dialog" that answers HEADLESS-1 after
#                                           SECONDS (whole, 0), or sooner on "answer"; each run logs
#                                           "chooser: asked" and "chooser: answered" to
#                                           DIR/logs/chooser.log.
#                                           no-token: the portal grants without a restore token
#   wayland_session.sh answer DIR           the open "dialog" answers now (and later ones at once)
#   wayland_session.sh client DIR start|stop   a Wayland client that redraws every frame
#   wayland_session.sh kill DIR NAME        SIGKILL one part (portal, portal-wlr, pipewire, ...)
#   wayland_session.sh restart DIR NAME     start a part again (ended first if it still runs)
#   wayland_session.sh env DIR              print the session's environment
#
# Exit status 77 (with a message on stderr) when the session cannot be made here: packages
# missing or no way to switch users.
set -euo pipefail

SESSION_USER=trellicast-wl
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PARTS="dbus pipewire wireplumber pipewire-pulse sway portal-wlr portal"

die() { echo "wayland_session: $*" >&2; exit 1; }
skip() { echo "wayland_session: SKIP: $*" >&2; exit 77; }

usage() { sed -n '2,20p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2; exit 2; }

need_programs() {
  local missing=()
  for p in dbus-daemon dbus-send pipewire wireplumber pipewire-pulse pactl sway swaymsg cc \
    /usr/libexec/xdg-desktop-portal /usr/libexec/xdg-desktop-portal-wlr weston-presentation-shm setpriv; do
    command -v "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  ((${#missing[@]} == 0)) || skip "missing programs: ${missing[*]} (install the Wayland packages in scripts/packages.txt)"
}

# The user the session runs as, made once.
session_user() {
  if [[ $(id -u) -ne 0 ]]; then id -un; return; fi
  if ! id -u "$SESSION_USER" >/dev/null 2>&1; then
    command -v useradd >/dev/null || skip "useradd is missing; cannot make the session user"
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin \
      "$SESSION_USER" 2>/dev/null || id -u "$SESSION_USER" >/dev/null 2>&1 ||
      skip "cannot create the system user $SESSION_USER"
  fi
  echo "$SESSION_USER"
}

# Runs "$@" as the session's user with exactly the session's environment.
as_user() {
  local dir=$1; shift
  local -a envs=()
  mapfile -t envs <"$dir/env"
  if [[ $(id -u) -eq 0 ]]; then
    local user; user=$(cat "$dir/user")
    exec setpriv --reuid="$user" --regid="$(id -g "$user")" --init-groups -- env -i "${envs[@]}" "$@"
  fi
  exec env -i "${envs[@]}" "$@"
}

wait_for() {  # wait_for SECONDS WHAT CMD...
  local secs=$1 what=$2; shift 2
  local end=$((SECONDS + secs))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < end)) || return 1
    sleep 0.05
  done
}

pulse_ok() { (as_user "$1" pactl info); }

has_name() {  # has_name DIR BUS-NAME
  local dir=$1 name=$2
  (as_user "$dir" dbus-send --session --print-reply --dest=org.freedesktop.DBus / \
    org.freedesktop.DBus.NameHasOwner "string:$name") 2>/dev/null | grep -q "boolean true"
}

write_chooser() {  # write_chooser DIR none|deny|ask [SECONDS] [no-token]
  local dir=$1 mode=$2 delay=${3:-0} tokens=1
  [[ ${3:-} == no-token || ${4:-} == no-token ]] && tokens=0
  [[ $delay =~ ^[0-9]+$ ]] || delay=0
  case "$mode" in
    none) printf '[screencast]\nchooser_type=none\noutput_name=HEADLESS-1\nmax_fps=60\n' ;;
    deny) printf '[screencast]\nchooser_type=simple\nchooser_cmd=false\nmax_fps=60\n' ;;
    ask)
      rm -f "$dir/config/chooser.answer"
      cat >"$dir/config/chooser.sh" <<EOF
#!/bin/sh
echo "chooser: asked" >>"$dir/logs/chooser.log"
n=$((delay * 20))
while [ ! -e "$dir/config/chooser.answer" ] && [ \$n -gt 0 ]; do sleep 0.05; n=\$((n - 1)); done
echo "chooser: answered" >>"$dir/logs/chooser.log"
echo HEADLESS-1
EOF
      chmod 755 "$dir/config/chooser.sh"
      printf '[screencast]\nchooser_type=simple\nchooser_cmd=%s\nmax_fps=60\n' "$dir/config/chooser.sh" ;;
    *) die "chooser must be none, deny or ask" ;;
  esac >"$dir/config/portal-wlr.ini"
  chmod 644 "$dir/config/portal-wlr.ini"
  # The portal's preload: shared-memory frames always, and no restore token when asked.
  local preload="$dir/wlr-shim.so"
  ((tokens)) || preload="$preload $dir/wlr-no-restore.so"
  echo "$preload" >"$dir/config/portal-wlr.preload"
  chmod 644 "$dir/config/portal-wlr.preload"
}

pid_alive() { [[ -f $1 ]] && kill -0 "$(cat "$1")" 2>/dev/null; }

# Starts one part in the background as the session user; its pid goes to DIR/pids/NAME.
launch() {  # launch DIR NAME CMD...
  local dir=$1 name=$2; shift 2
  (as_user "$dir" "$@") >>"$dir/logs/$name.log" 2>&1 </dev/null &
  echo $! >"$dir/pids/$name"
}

start_part() {  # start_part DIR NAME
  local dir=$1 name=$2 run="$1/run"
  case "$name" in
    dbus)
      launch "$dir" dbus dbus-daemon --config-file="$dir/config/dbus.conf" --nofork
      wait_for 10 "the session bus" test -S "$run/bus" || return 1 ;;
    pipewire)
      launch "$dir" pipewire pipewire
      wait_for 10 "PipeWire" test -S "$run/pipewire-0" || return 1 ;;
    wireplumber)
      # It links streams to nodes; without it a stream stays paused and no frame arrives.
      launch "$dir" wireplumber wireplumber
      sleep 0.3
      pid_alive "$dir/pids/wireplumber" || return 1 ;;
    pipewire-pulse)
      launch "$dir" pipewire-pulse pipewire-pulse
      wait_for 10 "pipewire-pulse" test -S "$run/pulse/native" || return 1
      wait_for 10 "the pulse server" pulse_ok "$dir" || return 1
      (as_user "$dir" pactl load-module module-null-sink sink_name=tc_null \
        'sink_properties=device.description=Null') >/dev/null
      (as_user "$dir" pactl set-default-sink tc_null) ;;
    sway)
      launch "$dir" sway sway -c "$dir/config/sway.conf"
      wait_for 15 "sway" compgen -G "$run/sway-ipc.*.sock" || return 1
      wait_for 15 "the Wayland socket" compgen -G "$run/wayland-*" || return 1 ;;
    portal-wlr)
      launch "$dir" portal-wlr env LD_PRELOAD="$(cat "$dir/config/portal-wlr.preload")" /usr/libexec/xdg-desktop-portal-wlr -r \
        -c "$dir/config/portal-wlr.ini"
      wait_for 15 "xdg-desktop-portal-wlr" has_name "$dir" org.freedesktop.impl.portal.desktop.wlr || return 1 ;;
    portal)
      launch "$dir" portal /usr/libexec/xdg-desktop-portal -r
      wait_for 15 "xdg-desktop-portal" has_name "$dir" org.freedesktop.portal.Desktop || return 1 ;;
    client)
      launch "$dir" client weston-presentation-shm
      sleep 0.5 ;;
    *) die "unknown part $name" ;;
  esac
}

kill_part() {  # kill_part DIR NAME SIGNAL
  local f="$1/pids/$2"
  [[ -f $f ]] || return 0
  kill "-$3" "$(cat "$f")" 2>/dev/null || true
  for _ in $(seq 60); do pid_alive "$f" || break; sleep 0.05; done
  rm -f "$f"
}

# Every process whose environment names this session's runtime folder: the parts and
# what they started (the permission store, clients).
session_pids() {
  local run="$1/run" p
  for p in /proc/[0-9]*; do
    { tr '\0' '\n' <"$p/environ"; } 2>/dev/null | grep -qxF "XDG_RUNTIME_DIR=$run" && echo "${p#/proc/}"
  done
  return 0
}

cmd_start() {
  local dir=$1
  need_programs
  local user; user=$(session_user)
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  chmod 755 "$dir"
  mkdir -p "$dir/pids" "$dir/logs" "$dir/config" "$dir/run" "$dir/home"
  echo "$user" >"$dir/user"
  chmod 700 "$dir/run"
  chown "$user": "$dir/run" "$dir/home" "$dir/logs"
  mkdir -p "$dir/home/.local/share" "$dir/home/.config" "$dir/home/.cache" "$dir/home/.local/state"
  chown -R "$user": "$dir/home"

  # Only the permission store can be started by the bus: the document portal would mount FUSE.
  mkdir -p "$dir/config/services"
  if [[ -f /usr/share/dbus-1/services/org.freedesktop.impl.portal.PermissionStore.service ]]; then
    cp /usr/share/dbus-1/services/org.freedesktop.impl.portal.PermissionStore.service "$dir/config/services/"
  fi
  cat >"$dir/config/dbus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/run/bus</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$dir/config/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  cat >"$dir/config/sway.conf" <<EOF
xwayland disable
output HEADLESS-1 mode 1920x1080@60Hz
EOF
  write_chooser "$dir" none
  cc -shared -fPIC -O2 -o "$dir/wlr-shim.so" "$HERE/wlr_screencopy_shim.c" -ldl || die "cannot build the portal shim"
  cc -shared -fPIC -O2 -o "$dir/wlr-no-restore.so" "$HERE/wlr_no_restore_shim.c" -ldl ||
    die "cannot build the portal's no-token shim"
  chmod -R a+rX "$dir/config" "$dir/wlr-shim.so" "$dir/wlr-no-restore.so"

  local run="$dir/run"
  {
    echo "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"
    echo "LANG=C.UTF-8"
    echo "USER=$user"
    echo "LOGNAME=$user"
    echo "HOME=$dir/home"
    echo "XDG_RUNTIME_DIR=$run"
    echo "XDG_DATA_HOME=$dir/home/.local/share"
    echo "XDG_CONFIG_HOME=$dir/home/.config"
    echo "XDG_CACHE_HOME=$dir/home/.cache"
    echo "XDG_STATE_HOME=$dir/home/.local/state"
    echo "DBUS_SESSION_BUS_ADDRESS=unix:path=$run/bus"
    echo "XDG_CURRENT_DESKTOP=sway"
    echo "XDG_SESSION_TYPE=wayland"
    echo "WLR_BACKENDS=headless"
    echo "WLR_RENDERER=pixman"
    echo "WLR_LIBINPUT_NO_DEVICES=1"
    echo "WLR_HEADLESS_OUTPUTS=1"
  } >"$dir/env"
  chmod 644 "$dir/env"

  local part
  for part in dbus pipewire wireplumber pipewire-pulse sway; do
    start_part "$dir" "$part" || { cmd_stop "$dir"; die "$part did not come up (see $dir/logs/$part.log)"; }
  done
  local sock; sock=$(compgen -G "$run/sway-ipc.*.sock" | head -1)
  local wl; wl=$(cd "$run" && compgen -G "wayland-*" | grep -v '\.lock$' | head -1)
  echo "SWAYSOCK=$sock" >>"$dir/env"
  echo "WAYLAND_DISPLAY=$wl" >>"$dir/env"
  for part in portal-wlr portal; do
    start_part "$dir" "$part" || { cmd_stop "$dir"; die "$part did not come up (see $dir/logs/$part.log)"; }
  done
  echo "wayland_session: up in $dir (user $user, $wl)" >&2
}

cmd_stop() {
  local dir=$1 part
  [[ -d $dir/pids ]] || return 0
  kill_part "$dir" client TERM
  for part in portal portal-wlr sway pipewire-pulse wireplumber pipewire dbus; do kill_part "$dir" "$part" TERM; done
  local pids; pids=$(session_pids "$dir")
  [[ -z $pids ]] || { kill -TERM $pids 2>/dev/null || true; sleep 0.3; }
  pids=$(session_pids "$dir")
  [[ -z $pids ]] || kill -KILL $pids 2>/dev/null || true
}

[[ $# -ge 2 ]] || usage
cmd=$1 dir=$2
shift 2
case "$cmd" in
  start) cmd_start "$dir" ;;
  stop) cmd_stop "$dir" ;;
  exec)
    [[ ${1:-} == -- ]] && shift
    [[ $# -ge 1 ]] || usage
    as_user "$dir" "$@" ;;
  shell) as_user "$dir" bash -i ;;
  env) cat "$dir/env" ;;
  chooser)
    write_chooser "$dir" "${1:?none, deny or ask}" "${2:-}" "${3:-}"
    kill_part "$dir" portal-wlr TERM
    start_part "$dir" portal-wlr ;;
  answer) touch "$dir/config/chooser.answer"; chmod 644 "$dir/config/chooser.answer" ;;
  client)
    case "${1:?start or stop}" in
      start) pid_alive "$dir/pids/client" || start_part "$dir" client ;;
      stop) kill_part "$dir" client TERM ;;
      *) usage ;;
    esac ;;
  kill) kill_part "$dir" "${1:?part}" KILL ;;
  restart)
    # A part that outlived what it depends on (PipeWire) never reconnects by itself.
    kill_part "$dir" "${1:?part}" TERM
    start_part "$dir" "$1" ;;
  *) usage ;;
esac
