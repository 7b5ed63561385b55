#!/bin/sh
# Runs Velmora Connect against the local stand-in service. The application gets a home folder
# of its own under build/demo-home, so the demo never touches your own shell start-up files or
# key; open a terminal there with:  HOME=build/demo-home bash -i
# It also gets a session bus with a keyring of its own (unlocked with the password "demo"), so the
# demo key never reaches your own keyring; the tray icon therefore has no host to show in.
# Without a display the application runs under Xvfb and a screenshot is saved.
set -eu
cd "$(dirname "$0")/.."
build=${BUILD:-build}
app="$build/app/velmora-connect"
service="$build/tools/dev-service/velmora-dev-service"
[ -x "$app" ] && [ -x "$service" ] || { echo "build first: make build" >&2; exit 2; }

home=$(pwd)/$build/demo-home
mkdir -p "$home"
log=$(mktemp)
"$service" --port 0 --device-interval 2 >"$log" 2>&1 &
service_pid=$!
trap 'kill $service_pid 2>/dev/null || true; rm -f "$log"' EXIT INT TERM
for _ in $(seq 50); do
  grep -q '^listening on ' "$log" && break
  sleep 0.1
done
url="http://$(sed -n 's/^listening on //p' "$log")"
[ "$url" != "http://" ] || { cat "$log" >&2; exit 1; }
echo "stand-in service: $url (device login: approve the code on the page the app opens)"
echo "demo home: $home"

export HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
  XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state"
export VELMORA_CONNECT_SITE="$url" VELMORA_CONNECT_API="$url"

# The keyring needs somewhere to live inside the demo home.
run_app='echo -n demo | gnome-keyring-daemon --unlock --components=secrets >/dev/null; exec "$0"'
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  dbus-run-session -- sh -c "$run_app" "$app"
else
  shot=$(pwd)/$build/demo-screenshot.png
  echo "no display: running under Xvfb for 15 s; screenshot: $shot"
  dbus-run-session -- xvfb-run -a -s "-screen 0 1024x900x24" sh -c "
    echo -n demo | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    \"$app\" & app=\$!
    sleep 8
    import -window root \"$shot\" || true
    sleep 7
    kill \$app 2>/dev/null || true
    wait \$app 2>/dev/null || true"
fi
