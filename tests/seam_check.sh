#!/bin/sh
# Holds the capture layer's seam: X11 shows only in its own folder, and one platform object, chosen in one
# place, decides which platform runs.
#   seam_check.sh SOURCE_DIR        checks the tree, prints each offence, exits 1 on any
#
# Rules, for production sources (tests drive real servers and may talk to them directly):
#   1. Only engine/qor-capture/x11/ and the desktop program's own window code (apps/qor-ui/desktop/,
#      apps/qor-ui/region/region_window.*) include Xlib, XInput or RandR, or name X types, calls and ids.
#   2. Headers of engine/qor-capture/x11/ are included only there and by that window code (benchmarks of
#      the X11 grab, outside engine/ and apps/, may too): no neutral file includes one (the X11 platform object is reached through
#      engine/qor-capture/platform.hpp).
#   3. Only engine/qor-capture/capture_platform.cpp reads WAYLAND_DISPLAY or XDG_SESSION_TYPE.
#   4. Only the platform object's factory (engine/qor-capture/platform.cpp) turns the user's choice into a
#      platform (capture_platform::choose); everyone else asks the object.
set -u
root=${1:?usage: seam_check.sh SOURCE_DIR}
cd "$root" || exit 2

find engine apps -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) \
  ! -name '*_test.cpp' ! -name '*_test.hpp' ! -name '*_test_*' ! -name '*_fixture.hpp' ! -path '*/testing/*' |
  sort | perl -e '
    my $x11_home = qr{^(engine/qor-capture/x11/|apps/qor-ui/desktop/|apps/qor-ui/region/region_window\.)};
    my $chooser = qr{^engine/qor-capture/(capture_platform\.[ch]pp|platform\.cpp)$};
    # Xlib, XInput and RandR headers; X types and ids; X calls (XOpenDisplay, XRRGetMonitors, XISelectEvents...).
    my $x11_names = qr{#include\s*[<"]X11/|\b(XID|xid|name_atom|XEvent|KeySym)\b|\bDisplay\s*\*|\bX(RR|I)?[A-Z][a-z]\w*\s*\(};
    my $failed = 0;
    while (my $file = <STDIN>) {
      chomp $file;
      open(my $in, "<", $file) or die "$file: $!";
      my $home = $file =~ $x11_home;
      while (my $line = <$in>) {
        my $code = $line;
        $code =~ s/"(\\.|[^"\\])*"/""/g;  # strings may name anything
        $code =~ s{//.*$}{};
        chomp $line;
        my @why;
        push @why, "X11 outside engine/qor-capture/x11/" if !$home && $code =~ $x11_names;
        push @why, "includes the X11 platform directly"
          if !$home && $line =~ m{^\s*#include\s*"qor-capture/x11/};
        push @why, "asks the session which platform runs; ask capture_platform::choose"
          if $file ne "engine/qor-capture/capture_platform.cpp"
             && $line =~ /getenv\s*\(\s*"(WAYLAND_DISPLAY|XDG_SESSION_TYPE)"/;
        push @why, "chooses the platform again; ask the platform object (capture::platform)"
          if $file !~ $chooser && $code =~ /\bchoose\s*\(/;
        for (@why) { print "$file:$.: $line: $_\n"; $failed = 1; }
      }
      close $in;
    }
    print "seam holds\n" unless $failed;
    exit $failed;
  '
