# Sourced by the bench scripts: a private Xvfb of one screen (no extra RandR monitors, so the console
# program records all of it as its main monitor).
#
#   start_screen WIDTH HEIGHT LOGFILE   sets $display (":N") and $xvfb_pid, or returns 1

start_screen() {
  local width=$1 height=$2 log=$3 n
  display=""
  xvfb_pid=""
  for n in $(seq 200 299); do
    [ -e "/tmp/.X${n}-lock" ] || [ -e "/tmp/.X11-unix/X${n}" ] && continue
    Xvfb ":$n" -screen 0 "${width}x${height}x24" +extension RANDR -noreset -nolisten tcp >"$log" 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 1 100); do
      if xdpyinfo -display ":$n" >/dev/null 2>&1; then
        # A run started at the same moment may have won the number: the server is ours only if its lock
        # names our process.
        if [ "$(tr -d ' \n' <"/tmp/.X${n}-lock" 2>/dev/null)" = "$xvfb_pid" ]; then display=":$n"; fi
        break
      fi
      kill -0 "$xvfb_pid" 2>/dev/null || break
      sleep 0.05
    done
    [ -n "$display" ] && return 0
    kill "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=""
  done
  return 1
}

# Ends a process of ours: TERM, then KILL if it is still there after 3 s (ffplay can hang in SDL's exit).
stop_process() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 30); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}
