#!/bin/sh
# Runs a command with a throwaway home, so that nothing it does reaches the
# real user's configuration, keyring or session bus.
#
#   private-session.sh keyring    CMD...  a private D-Bus session with an
#                                         unlocked gnome-keyring serving the
#                                         Secret Service
#   private-session.sh no-service CMD...  no session bus at all: whatever asks
#                                         for the Secret Service gets no answer
#
# What the command writes to standard error (the program's log, libraries'
# warnings) is shown after its standard output, so that a failure's own lines
# come first and are not buried under thousands of log lines.
set -eu
mode=$1
shift

dir=$(mktemp -d "${TMPDIR:-/tmp}/orbelle-session.XXXXXX")
log="$dir/stderr.log"
: >"$log"
show_log() {
  if [ -s "$log" ]; then
    echo "--- standard error of the test, $(wc -l <"$log") lines ---"
    cat "$log"
  fi
  rm -rf "$dir"
}
trap show_log EXIT
trap 'exit 143' INT TERM
mkdir -p "$dir/config" "$dir/data" "$dir/cache" "$dir/runtime"
chmod 700 "$dir/runtime"
export HOME="$dir" XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" \
  XDG_CACHE_HOME="$dir/cache" XDG_RUNTIME_DIR="$dir/runtime"
# A display would let libraries try to launch a bus of their own.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_PID

case "$mode" in
  keyring)
    unset DBUS_SESSION_BUS_ADDRESS
    # Not exec: the trap must still clean up once the session has ended.
    dbus-run-session -- sh -ec '
      printf throwaway | gnome-keyring-daemon --unlock --components=secrets >/dev/null
      exec "$@"' sh "$@" 2>>"$log"
    ;;
  no-service)
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/runtime/no-bus"
    "$@" 2>>"$log"
    ;;
  *)
    echo "usage: $0 keyring|no-service CMD..." >&2
    exit 2
    ;;
esac
