#!/bin/sh
# Runs a command on an X display of its own: an Xvfb server (1024x768, 24-bit) that picks a free
# display number itself, so parallel runs never race for one, reachable only with its cookie.
#
#   on-xvfb.sh <program> [arguments...]
#
# The command's exit status is passed through. The system's MIME database, settings schemas
# and icon themes are made visible through XDG_DATA_DIRS (a test's session may have pointed it
# at an empty directory), but not its applications: nothing a test opens starts a browser.
set -eu
if [ "$#" -eq 0 ]; then
    echo "usage: $0 <program> [arguments...]" >&2
    exit 2
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/vc-xvfb-XXXXXX")
xpid=
cleanup() {
    if [ -n "$xpid" ]; then
        kill "$xpid" 2>/dev/null || true
        wait "$xpid" 2>/dev/null || true
    fi
    rm -rf "$dir"
}
trap cleanup EXIT INT TERM

mkdir "$dir/share"
for part in mime glib-2.0 icons themes; do
    if [ -e "/usr/share/$part" ]; then
        ln -s "/usr/share/$part" "$dir/share/$part"
    fi
done
XDG_DATA_DIRS="$dir/share"
export XDG_DATA_DIRS

cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
# The server takes every cookie of its file, whatever display the entry names.
: >"$dir/server"
xauth -q -f "$dir/server" add :0 . "$cookie"
Xvfb -displayfd 3 -auth "$dir/server" -nolisten tcp -screen 0 1024x768x24 \
    3>"$dir/display" >"$dir/log" 2>&1 &
xpid=$!

tries=0
until [ -s "$dir/display" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 200 ] || ! kill -0 "$xpid" 2>/dev/null; then
        echo "on-xvfb.sh: Xvfb did not start" >&2
        cat "$dir/log" >&2
        exit 1
    fi
    sleep 0.05
done

DISPLAY=":$(tr -d '\n' <"$dir/display")"
XAUTHORITY="$dir/client"
export DISPLAY XAUTHORITY
: >"$XAUTHORITY"
xauth -q -f "$XAUTHORITY" add "$DISPLAY" . "$cookie"

status=0
"$@" || status=$?
exit "$status"
