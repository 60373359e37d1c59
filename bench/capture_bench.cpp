// Screen grab cost: one frame of a 1920x1080 monitor through the capture source (damage fetch, XShm
// grab of the changed part, copy with opaque alpha). Needs an X display: run under scripts/test-env.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "qor-capture/enumerate.hpp"
#include "qor-capture/surface.hpp"
#include "qor-capture/x11/x11_capture.hpp"

// Xlib last: its macros clash with other headers.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace {

using namespace std::chrono_literals;
using qor::capture::x11_capture::X11CaptureSource;

// state.range(0): 0 = one pixel changes between frames (only it is read again), 1 = the whole screen.
void BM_MonitorGrab1080p(benchmark::State& state) {
  const bool whole_screen = state.range(0) != 0;
  Display* dpy = std::getenv("DISPLAY") ? XOpenDisplay(nullptr) : nullptr;
  if (!dpy) {
    state.SkipWithError("needs an X display: run under scripts/test-env");
    return;
  }
  const Window root = DefaultRootWindow(dpy);
  XRRMonitorInfo m{};
  m.name = XInternAtom(dpy, "QOR_BENCH", False);
  m.width = 1920;
  m.height = 1080;
  m.mwidth = 508;
  m.mheight = 286;
  XRRSetMonitor(dpy, root, &m);
  GC gc = XCreateGC(dpy, root, 0, nullptr);
  XSync(dpy, False);
  {
    const qor::core::MonitorInfo monitor{"QOR_BENCH", m.name, {0, 0, 1920, 1080}, qor::capture::enumerate::kSoftwareLuid,
                                         false};
    qor::capture::source::CaptureOptions options;
    options.include_cursor = false;
    auto device = qor::capture::surface::create_device(monitor.adapter_luid);
    auto source = X11CaptureSource::for_monitor(*device, monitor, options);
    if (!source) {
      state.SkipWithError("the capture source did not start");
    } else {
      unsigned long colour = 0;
      for (auto _ : state) {
        state.PauseTiming();
        XSetForeground(dpy, gc, ++colour & 0xFFFFFF);
        if (whole_screen) {
          XFillRectangle(dpy, root, gc, 0, 0, 1920, 1080);
        } else {
          XDrawPoint(dpy, root, gc, 5, 5);
        }
        XSync(dpy, False);
        state.ResumeTiming();
        auto frame = source->next_frame(1s);
        if (!frame || !*frame) {
          state.SkipWithError("no frame");
          break;
        }
        benchmark::DoNotOptimize((*frame)->texture.bytes.get());
      }
    }
  }
  XRRDeleteMonitor(dpy, root, m.name);
  XFreeGC(dpy, gc);
  XCloseDisplay(dpy);
}
BENCHMARK(BM_MonitorGrab1080p)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
