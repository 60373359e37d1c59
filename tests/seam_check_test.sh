#!/bin/sh
# seam_check.sh must refuse each kind of offence in a small tree, and pass the same tree without it.
#   seam_check_test.sh SEAM_CHECK
set -u
check=${1:?usage: seam_check_test.sh SEAM_CHECK}
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
failed=0

# A clean tree: the X11 platform's own file, a neutral dispatcher asking the platform object.
reset_tree() {
  rm -rf "$tree/engine" "$tree/apps"
  mkdir -p "$tree/engine/qor-capture/x11" "$tree/apps/qor-cli"
  printf '#include "qor-capture/x11/x11_capture.hpp"\n#include <X11/Xlib.h>\n' >"$tree/engine/qor-capture/x11/x11_platform.cpp"
  printf '#include "qor-capture/platform.hpp"\nauto p = platform::make(choice);\n' >"$tree/engine/qor-capture/capture_platform.cpp"
  printf 'Platform choose(Choice choice);\n' >"$tree/engine/qor-capture/capture_platform.hpp"
  printf 'Platform p = capture_platform::choose(c, w);\n' >"$tree/engine/qor-capture/platform.cpp"
  printf '#include "qor-capture/platform.hpp"\n' >"$tree/apps/qor-cli/source.cpp"
}

# file | line added | what the report must say
while IFS='|' read -r file line why; do
  reset_tree
  if ! sh "$check" "$tree" >/dev/null; then
    echo "FAIL: the clean tree is refused"; sh "$check" "$tree"; failed=1
  fi
  mkdir -p "$(dirname "$tree/$file")"
  printf '%s\n' "$line" >>"$tree/$file"
  out=$(sh "$check" "$tree")
  if [ $? -eq 0 ] || ! printf '%s' "$out" | grep -q "^$file:.*$why"; then
    echo "FAIL: $file with '$line' should be refused for '$why'; got: $out"; failed=1
  fi
done <<'CASES'
engine/qor-capture/enumerate.cpp|#include "qor-capture/x11/x11_enumerate.hpp"|includes the X11 platform directly
engine/qor-capture/capture_platform.cpp|#include "qor-capture/x11/x11_pointer.hpp"|includes the X11 platform directly
engine/qor-record/video.cpp|#include "qor-capture/x11/x11_capture.hpp"|includes the X11 platform directly
apps/qor-cli/source.cpp|#include <X11/Xlib.h>|X11 outside
apps/qor-cli/source.cpp|bool w = std::getenv("WAYLAND_DISPLAY");|asks the session
apps/qor-cli/source.cpp|auto p = capture_platform::choose(Choice::Auto);|chooses the platform again
apps/qor-ui/app/portal_source.cpp|return platform::choose(choice_of(s)) == Platform::Portal;|chooses the platform again
CASES

[ $failed -eq 0 ] && echo "seam_check refuses every offence"
exit $failed
