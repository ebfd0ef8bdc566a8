#!/bin/sh
# Runs a test program against a real Secret Service in a private D-Bus session
# with a throw-away HOME, so the user's own keyring is never touched.
#
#   run-with-keyring.sh MODE PROGRAM [ARGS...]
#
# MODE sets up the session:
#   unlocked    gnome-keyring with its login collection created and unlocked
#   no-daemon   a session bus, but nobody owns org.freedesktop.secrets
#   missing     gnome-keyring without any login collection (no default alias)
#   locked      gnome-keyring whose login collection exists but is locked
#   frozen      gnome-keyring owns its name but never answers (stopped)
#   mute-bus    no session at all: the program itself points the bus address
#               at a socket that accepts connections but never speaks
# The program sees the mode in JESTREL_TEST_KEYRING_MODE.
# Exits 77 (ctest: skipped) when dbus-run-session or gnome-keyring is missing.
set -eu

mode=$1
shift
here=$(cd "$(dirname "$0")" && pwd)

for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "run-with-keyring: $tool not installed (scripts/install-deps); skipping" >&2
    exit 77
  fi
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/jestrel-keyring-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM
mkdir -p "$tmp/home" "$tmp/runtime" "$tmp/data" "$tmp/config" "$tmp/cache"
chmod 700 "$tmp/runtime"

export HOME="$tmp/home"
export XDG_RUNTIME_DIR="$tmp/runtime" XDG_DATA_HOME="$tmp/data"
export XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
export JESTREL_TEST_KEYRING_MODE="$mode"
# For ThreadSanitizer builds: glib's internal hand-offs are not races of ours.
export TSAN_OPTIONS="suppressions=$here/tsan.supp${TSAN_OPTIONS:+ $TSAN_OPTIONS}"

# Everything below runs inside the private session (expanded there, not here).
# shellcheck disable=SC2016
inner='
set -u
mode=$1
shift

bus_call() {
  dbus-send --session --print-reply=literal "$@" 2>/dev/null
}

has_owner() {
  bus_call --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q true
}

# Waits until the daemon owns its name and the login collection is in the
# wanted state ("true": locked, "false": unlocked, "none": no default alias).
wait_for_collection() {
  i=0
  while [ $i -lt 250 ]; do
    if has_owner; then
      alias=$(bus_call --dest=org.freedesktop.secrets /org/freedesktop/secrets \
        org.freedesktop.Secret.Service.ReadAlias string:default | tr -d " ")
      if [ "$1" = none ]; then
        [ "$alias" = / ] && return 0
      elif [ -n "$alias" ] && [ "$alias" != / ]; then
        bus_call --dest=org.freedesktop.secrets "$alias" org.freedesktop.DBus.Properties.Get \
          string:org.freedesktop.Secret.Collection string:Locked | grep -q "boolean $1" && return 0
      fi
    fi
    i=$((i + 1))
    sleep 0.02
  done
  echo "run-with-keyring: the Secret Service never reached state $1" >&2
  return 1
}

daemon=
stop_daemon() {
  if [ -n "$daemon" ]; then
    kill "$daemon" 2>/dev/null
    kill -CONT "$daemon" 2>/dev/null
    wait "$daemon" 2>/dev/null
  fi
  daemon=
}
trap stop_daemon EXIT

case $mode in
  unlocked|locked|frozen)
    # --unlock reads the password from stdin and, on a fresh HOME, creates the
    # login collection with it (and makes it the default). --foreground keeps
    # the pid ours to stop.
    printf pw | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
    daemon=$!
    wait_for_collection false || exit 1
    if [ $mode = locked ]; then
      bus_call --dest=org.freedesktop.secrets /org/freedesktop/secrets \
        org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login >/dev/null
      wait_for_collection true || exit 1
    fi
    # A stopped daemon keeps its bus name, so every call to it times out.
    if [ $mode = frozen ]; then kill -STOP "$daemon"; fi
    ;;
  missing)
    gnome-keyring-daemon --foreground --components=secrets </dev/null >/dev/null 2>&1 &
    daemon=$!
    wait_for_collection none || exit 1
    ;;
  no-daemon)
    ;;
  *)
    echo "run-with-keyring: unknown mode $mode" >&2
    exit 2
    ;;
esac

rc=0
"$@" || rc=$?

# The store must decide from the name owner alone, never by starting the
# activatable daemon (which could ask the user for a new keyring password).
if [ $mode = no-daemon ] && has_owner; then
  echo "run-with-keyring: something started a Secret Service" >&2
  rc=1
fi
stop_daemon
exit $rc
'

rc=0
if [ "$mode" = mute-bus ]; then
  "$@" || rc=$?
else
  dbus-run-session -- sh -c "$inner" sh "$mode" "$@" || rc=$?
fi
exit $rc
