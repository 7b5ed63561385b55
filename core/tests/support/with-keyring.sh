#!/bin/sh
# Runs a command against a Secret Service of its own: a private session bus with gnome-keyring's
# secrets component, unlocked without a prompt, and HOME and every XDG directory in a fresh
# temporary directory, so parallel runs never share a keyring.
#
#   with-keyring.sh <program> [arguments...]
#
# The command's exit status is passed through. VC_TEST_KEYRING=1 tells it the keyring is there.
# With VC_TEST_KEYRING_NO_DEFAULT=1 the daemon is not unlocked, so it makes no login keyring and
# the service has no default collection.
set -eu
unlock=--unlock
if [ "${VC_TEST_KEYRING_NO_DEFAULT:-}" = 1 ]; then
    unlock=
fi
unset VC_TEST_KEYRING_NO_DEFAULT

if [ "$#" -eq 0 ]; then
    echo "usage: $0 <program> [arguments...]" >&2
    exit 2
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/vc-keyring-XXXXXX")
trap 'rm -rf "$root"' EXIT INT TERM

mkdir -p "$root/home" "$root/data" "$root/config" "$root/cache" "$root/state" "$root/dirs"
mkdir -m 700 "$root/runtime"

# Drop every inherited XDG variable, then point them all into the new tree. No display either:
# nothing may ever show a prompt.
for var in $(env | sed -n 's/^\(XDG_[A-Za-z0-9_]*\)=.*/\1/p'); do
    unset "$var"
done
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS GNOME_KEYRING_CONTROL SSH_AUTH_SOCK
export HOME="$root/home"
export XDG_DATA_HOME="$root/data"
export XDG_CONFIG_HOME="$root/config"
export XDG_CACHE_HOME="$root/cache"
export XDG_STATE_HOME="$root/state"
export XDG_RUNTIME_DIR="$root/runtime"
export XDG_DATA_DIRS="$root/dirs"
export XDG_CONFIG_DIRS="$root/dirs"
export VC_TEST_KEYRING=1

# Inside the bus: start the daemon in the foreground as our own child (so it is waited for and
# never outlives the run), wait until it owns its name, run the command, stop the daemon.
status=0
dbus-run-session -- sh -c '
    unlock=$1
    shift
    printf %s vc-test-password |
        gnome-keyring-daemon --foreground $unlock --components=secrets >/dev/null 2>&1 &
    daemon=$!
    tries=0
    until gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
            --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null |
            grep -q true; do
        tries=$((tries + 1))
        if [ "$tries" -gt 200 ] || ! kill -0 "$daemon" 2>/dev/null; then
            echo "with-keyring.sh: gnome-keyring-daemon did not start" >&2
            kill "$daemon" 2>/dev/null
            exit 1
        fi
        sleep 0.05
    done
    status=0
    "$@" || status=$?
    kill "$daemon" 2>/dev/null
    wait "$daemon" 2>/dev/null
    exit "$status"
' with-keyring "$unlock" "$@" || status=$?
exit "$status"
