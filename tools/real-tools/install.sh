#!/bin/sh
# Installs the terminal tools that the end-to-end tests connect (Claude Code, Codex CLI) into
# tools/real-tools/node_modules, at the versions and hashes of package-lock.json. Does nothing
# when that install is newer than the lock file.
set -eu
cd "$(dirname "$0")"
if [ -f node_modules/.package-lock.json ] && [ node_modules/.package-lock.json -nt package-lock.json ] &&
    [ -x node_modules/.bin/claude ] && [ -x node_modules/.bin/codex ]; then
    exit 0
fi
if ! command -v npm >/dev/null 2>&1; then
    echo "tools/real-tools/install.sh: npm is missing (it comes with Node.js)" >&2
    exit 1
fi
# Claude Code's own install step puts its native program for this platform in place.
npm ci --no-audit --no-fund
