// The desktop window under a virtual X display: hidden at start, shown once
// the page has painted and called show_main_window (whose answer reaches the
// page), drawn (not blank) with no refused content security policy, and
// hidden — not closed — when the window manager asks it to close.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "support/binary_runner.hpp"
#include "support/eventually.hpp"

namespace {

using orvane::testing::BinaryRun;
namespace fs = std::filesystem;

// The top-level window titled "Orvane" that has a real size (not GDK's leader).
Window find_main_window(Display* display) {
  Window root = DefaultRootWindow(display), parent, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    XWindowAttributes attrs;
    if (XFetchName(display, children[i], &name) && name && std::string(name) == "Orvane" &&
        XGetWindowAttributes(display, children[i], &attrs) && attrs.width > 100)
      found = children[i];
    if (name) XFree(name);
  }
  if (children) XFree(children);
  return found;
}

bool wait_for_map_state(Display* display, Window& window, int state, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!window) window = find_main_window(display);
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

TEST(DesktopWindowTest, ShownByThePageAndHiddenOnClose) {
  const char* display_name = std::getenv("ORVANE_TEST_DISPLAY");
  if (display_name == nullptr) GTEST_FAIL() << "no virtual display (ORVANE_TEST_DISPLAY)";
  Display* display = XOpenDisplay(display_name);
  ASSERT_NE(display, nullptr);
  // Other tests' windows on the shared display may vanish between listing
  // and reading them; Xlib's default handler would end this process.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  auto dir = orvane::testing::unique_temp_dir("desktop");
  BinaryRun run(dir, {},
                {{"DISPLAY", display_name},
                 // The page's console lines on the output: the first screen must log no refused policy.
                 {"ORVANE_WEBVIEW_CONSOLE", "1"},
                 // The page's start-up steps on the output too.
                 {"ORVANE_LOG", "info,orvane::startup::trace=debug"},
                 {"ORVANE_DIAGNOSTIC_LOG_DIR", (dir / "logs").string()},
                 {"XDG_DATA_HOME", (dir / "data").string()},
                 {"HOME", dir.string()}});

  Window window = 0;
  ASSERT_TRUE(wait_for_map_state(display, window, IsViewable, std::chrono::seconds(60))) << run.out() << run.err();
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
    colours = distinct_colours(display, window, fs::current_path() / "desktop-window.ppm");
  }
  EXPECT_GT(colours, 8u) << "the page is drawn";
  // WebKit writes a refused content security policy as a security error.
  EXPECT_EQ(run.out().find("CONSOLE SECURITY"), std::string::npos) << run.out();
  EXPECT_EQ(run.err().find("CONSOLE SECURITY"), std::string::npos) << run.err();

  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = window;
  close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &close);
  XFlush(display);
  EXPECT_TRUE(wait_for_map_state(display, window, IsUnmapped, std::chrono::seconds(10)));
  EXPECT_FALSE(run.wait(std::chrono::milliseconds(500))) << "closing hides; the application keeps running";

  run.terminate();
  EXPECT_EQ(run.wait(), 0);
  XCloseDisplay(display);
  fs::remove_all(dir);
}

}  // namespace
