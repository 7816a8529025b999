#!/usr/bin/env bash
# Runs a command on a virtual X display of the given size, with a window manager and a system tray
# whose panel has the given colour (RRGGBB), and stops them all when it ends; exits with the command's
# code, or 77 (skipped) when the display tools are missing.
# Usage: run-in-session.sh <build folder> <WIDTHxHEIGHT> <panel colour> <command> [arguments...]
set -euo pipefail
build="$(cd "${1:?usage: $0 <build folder> <size> <panel> <command...>}" && pwd)"
size="${2:?no screen size}"
panel="${3:?no panel colour}"
shift 3
source "$(dirname "$0")/../../../scripts/script-support.sh"
require_programs Xvfb openbox xprop
source "$(dirname "$0")/../desktop/xvfb-session.sh"
start_display "${size}x24" "$panel"
status=0
"$@" || status=$?
exit "$status"
