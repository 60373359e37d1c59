#!/bin/sh
# Holds the capture layer's seam: X11 shows only in its own folder, and one function decides which
# platform runs.
#   seam_check.sh SOURCE_DIR        checks the tree, prints each offence, exits 1 on any
#
# Rules, for production sources (tests drive real servers and may talk to them directly):
#   1. Only engine/qor-capture/x11/ and the desktop program's own window code (apps/qor-ui/desktop/,
#      apps/qor-ui/region/region_window.*) include Xlib, XInput or RandR, or name X types and calls.
#   2. Headers of engine/qor-capture/x11/ are included only there, by the capture layer's neutral
#      dispatch (engine/qor-capture/*.cpp), by that window code, and by benchmarks of the X11 grab.
#   3. Only engine/qor-capture/capture_platform.cpp reads WAYLAND_DISPLAY or XDG_SESSION_TYPE.
set -u
root=${1:?usage: seam_check.sh SOURCE_DIR}
cd "$root" || exit 2

status=0

# Production C++ sources under the given folders, one path a line.
sources() {
  find "$@" -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) \
    ! -name '*_test.cpp' ! -name '*_test.hpp' ! -name '*_test_*' ! -name '*_fixture.hpp' \
    ! -path '*/testing/*' | sort
}

# The file's code with // comments and string literals taken out, lines kept in place.
code_of() {
  sed -e 's/"\([^"\\]\|\\.\)*"/""/g' -e 's://.*$::' "$1"
}

x11_home() {
  case "$1" in
    engine/qor-capture/x11/*) return 0 ;;
    apps/qor-ui/desktop/*) return 0 ;;
    apps/qor-ui/region/region_window.*) return 0 ;;
  esac
  return 1
}

# Xlib, XInput and RandR headers; X's own types and ids; X calls (XOpenDisplay, XRRGetMonitors, XISelectEvents…).
x11_names='#include[[:space:]]*[<"]X11/|\b(XID|xid|name_atom)\b|\bDisplay[[:space:]]*\*|\bXEvent\b|\bKeySym\b|\bX(RR|I)?[A-Z][a-z][A-Za-z]*[[:space:]]*\('

for f in $(sources engine apps); do
  x11_home "$f" && continue
  code_of "$f" | grep -nE "$x11_names" | while IFS= read -r hit; do
    echo "$f:$hit: X11 outside engine/qor-capture/x11/"
  done | grep . && status=1
  case "$f" in
    engine/qor-capture/*/*) ;;
    engine/qor-capture/*) continue ;;  # the neutral dispatch opens each platform
  esac
  grep -n '#include[[:space:]]*"qor-capture/x11/' "$f" | while IFS= read -r hit; do
    echo "$f:$hit: includes the X11 platform directly"
  done | grep . && status=1
done

for f in $(sources engine apps); do
  [ "$f" = engine/qor-capture/capture_platform.cpp ] && continue
  grep -nE 'getenv[[:space:]]*\([[:space:]]*"(WAYLAND_DISPLAY|XDG_SESSION_TYPE)"' "$f" | while IFS= read -r hit; do
    echo "$f:$hit: asks the session which platform runs; ask capture_platform::choose"
  done | grep . && status=1
done

[ "$status" -eq 0 ] && echo "seam holds"
exit "$status"
