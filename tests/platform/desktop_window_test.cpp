// The desktop window under a virtual X display: hidden at start, shown once
// the page has painted and called show_main_window (whose answer reaches the
// page), drawn (not blank) with no refused content security policy, and
// hidden — not closed — when the window manager asks it to close. A window
// still hidden when the start-up watchdog looks is shown by the watchdog,
// which reports it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "support/binary_runner.hpp"
#include "support/eventually.hpp"

namespace {

using orvane::testing::BinaryRun;
namespace fs = std::filesystem;

// The process that made a window, from the _NET_WM_PID that GDK sets; 0 when unknown.
long window_pid(Display* display, Window window) {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  long pid = 0;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL, &type,
                         &format, &items, &after, &data) == Success &&
      data != nullptr && format == 32 && items == 1)
    pid = *reinterpret_cast<long*>(data);
  if (data) XFree(data);
  return pid;
}

// The top-level window titled "Orvane" of process `pid` that has a real size
// (not GDK's leader); the other test's window on the display is not it.
Window find_main_window(Display* display, long pid) {
  Window root = DefaultRootWindow(display), parent, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    XWindowAttributes attrs;
    if (XFetchName(display, children[i], &name) && name && std::string(name) == "Orvane" &&
        XGetWindowAttributes(display, children[i], &attrs) && attrs.width > 100 && window_pid(display, children[i]) == pid)
      found = children[i];
    if (name) XFree(name);
  }
  if (children) XFree(children);
  return found;
}

bool wait_for_map_state(Display* display, long pid, Window& window, int state, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!window) window = find_main_window(display, pid);
    XWindowAttributes attrs;
    if (window && XGetWindowAttributes(display, window, &attrs) && attrs.map_state == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Distinct colours in the window's picture, which is also kept as a PPM in the working directory.
std::size_t distinct_colours(Display* display, Window window, const fs::path& picture) {
  XWindowAttributes attrs;
  XGetWindowAttributes(display, window, &attrs);
  XImage* image = XGetImage(display, window, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (image == nullptr) return 0;
  std::set<unsigned long> colours;
  std::ofstream out(picture, std::ios::binary);
  out << "P6\n" << attrs.width << " " << attrs.height << "\n255\n";
  for (int y = 0; y < attrs.height; ++y)
    for (int x = 0; x < attrs.width; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      colours.insert(p);
      out.put(static_cast<char>((p >> 16) & 0xff)).put(static_cast<char>((p >> 8) & 0xff)).put(static_cast<char>(p & 0xff));
    }
  XDestroyImage(image);
  return colours.size();
}

// A desktop start on the virtual display, its data and logs in a folder of its own.
class DesktopWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_name_ = std::getenv("ORVANE_TEST_DISPLAY");
    if (display_name_ == nullptr) GTEST_FAIL() << "no virtual display (ORVANE_TEST_DISPLAY)";
    display_ = XOpenDisplay(display_name_);
    ASSERT_NE(display_, nullptr);
    // Other tests' windows on the shared display may vanish between listing
    // and reading them; Xlib's default handler would end this process.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }
  void TearDown() override {
    if (display_) XCloseDisplay(display_);
    fs::remove_all(dir_);
  }

  std::map<std::string, std::string> env() const {
    return {{"DISPLAY", display_name_},
            // The page's console lines on the output: the first screen must log no refused policy.
            {"ORVANE_WEBVIEW_CONSOLE", "1"},
            // The page's start-up steps on the output too.
            {"ORVANE_LOG", "info,orvane::startup::trace=debug"},
            {"ORVANE_DIAGNOSTIC_LOG_DIR", (dir_ / "logs").string()},
            {"XDG_DATA_HOME", (dir_ / "data").string()},
            {"HOME", dir_.string()}};
  }
  std::string diagnostics() const { return orvane::testing::headless_diagnostics(dir_); }

  const char* display_name_ = nullptr;
  Display* display_ = nullptr;
  const fs::path dir_ = orvane::testing::unique_temp_dir("desktop");
};

TEST_F(DesktopWindowTest, ShownByThePageAndHiddenOnClose) {
  BinaryRun run(dir_, {}, env());

  Window window = 0;
  ASSERT_TRUE(wait_for_map_state(display_, run.pid(), window, IsViewable, std::chrono::seconds(60)))
      << run.out() << run.err();
  // The line is written once the show call returns, which may be after the window maps.
  const auto shown_by_the_page = [&] { return run.out().find("前端首屏已就绪，主窗口已显示") != std::string::npos; };
  EXPECT_TRUE(orvane::testing::eventually(shown_by_the_page)) << "shown by the page's call";
  // The page marks this step once the show call's answer has come back into it.
  const auto answered = [&] { return run.out().find("step=window_shown source=page") != std::string::npos; };
  EXPECT_TRUE(orvane::testing::eventually(answered)) << "the answer reached the page\n" << run.out();
  // A busy machine may take a while to paint the first frame after showing.
  std::size_t colours = 0;
  for (int i = 0; i < 60 && colours <= 8; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    colours = distinct_colours(display_, window, fs::current_path() / "desktop-window.ppm");
  }
  EXPECT_GT(colours, 8u) << "the page is drawn";
  // WebKit writes a refused content security policy as a security error.
  EXPECT_EQ(run.out().find("CONSOLE SECURITY"), std::string::npos) << run.out();
  EXPECT_EQ(run.err().find("CONSOLE SECURITY"), std::string::npos) << run.err();

  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = window;
  close.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, window, False, NoEventMask, &close);
  XFlush(display_);
  EXPECT_TRUE(wait_for_map_state(display_, run.pid(), window, IsUnmapped, std::chrono::seconds(10)));
  EXPECT_FALSE(run.wait(std::chrono::milliseconds(500))) << "closing hides; the application keeps running";

  run.terminate();
  EXPECT_EQ(run.wait(), 0);
}

TEST_F(DesktopWindowTest, TheWatchdogShowsAndReportsAWindowStillHidden) {
  auto shortened = env();
  // It looks after 1 ms, before the page can have loaded, let alone shown the window.
  shortened["ORVANE_STARTUP_WINDOW_WATCHDOG_MS"] = "1";
  BinaryRun run(dir_, {}, shortened);

  Window window = 0;
  ASSERT_TRUE(wait_for_map_state(display_, run.pid(), window, IsViewable, std::chrono::seconds(60)))
      << run.out() << run.err();
  EXPECT_TRUE(orvane::testing::eventually(
      [&] { return diagnostics().find("\"source_kind\":\"windowHidden\"") != std::string::npos; }))
      << diagnostics();
  EXPECT_NE(diagnostics().find("\"error_code\":\"OVX-CORE-9001\""), std::string::npos);
  EXPECT_EQ(diagnostics().find("desktop_startup_window_show_failed"), std::string::npos) << diagnostics();

  run.terminate();
  EXPECT_EQ(run.wait(), 0);
}

}  // namespace
