// Test helper for the X display the service runs on:
//   xshot grab FILE.png           the whole screen as a PNG
//   xshot geometry PID            "x y w h" of the mapped top-level window of process PID
//   xshot click PID X Y           a left click at (X, Y) inside that window
//                                 (negative X counts from its right edge)
//   xshot close PID               the window manager's close request to that window
// Exit status 0 on success, 1 when the window is not found, 2 on usage errors.
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

long windowPid(Display* d, Window w) {
  static Atom pidAtom = XInternAtom(d, "_NET_WM_PID", True);
  if (pidAtom == None) return -1;
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(d, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after,
                         &data) == Success &&
      data && n == 1 && format == 32)
    pid = long(*reinterpret_cast<unsigned long*>(data));
  if (data) XFree(data);
  return pid;
}

// Depth-first search for a viewable window carrying the process id.
Window findWindow(Display* d, Window root, long pid) {
  Window r, parent, *kids = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &r, &parent, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned int i = 0; i < n && !found; ++i) {
    XWindowAttributes a;
    if (XGetWindowAttributes(d, kids[i], &a) && a.map_state == IsViewable &&
        windowPid(d, kids[i]) == pid)
      found = kids[i];
    if (!found) found = findWindow(d, kids[i], pid);
  }
  if (kids) XFree(kids);
  return found;
}

bool geometry(Display* d, Window w, int& x, int& y, int& width, int& height) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return false;
  Window child;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  width = a.width;
  height = a.height;
  return true;
}

void sendButton(Display* d, Window w, int x, int y, int rootX, int rootY, bool press) {
  XEvent ev;
  std::memset(&ev, 0, sizeof ev);
  ev.xbutton.type = press ? ButtonPress : ButtonRelease;
  ev.xbutton.display = d;
  ev.xbutton.window = w;
  ev.xbutton.root = DefaultRootWindow(d);
  ev.xbutton.subwindow = None;
  ev.xbutton.time = CurrentTime;
  ev.xbutton.x = x;
  ev.xbutton.y = y;
  ev.xbutton.x_root = rootX;
  ev.xbutton.y_root = rootY;
  ev.xbutton.same_screen = True;
  ev.xbutton.button = Button1;
  ev.xbutton.state = press ? 0 : Button1Mask;
  // An empty event mask delivers the event to the window's own client.
  XSendEvent(d, w, True, 0, &ev);
  XFlush(d);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: xshot grab FILE | geometry PID | click PID X Y | close PID\n");
    return 2;
  }
  const std::string cmd = argv[1];
  if (cmd == "grab") {
    qputenv("QT_QPA_PLATFORM", "xcb");
    QGuiApplication app(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return 1;
    return screen->grabWindow(0).toImage().save(argv[2], "PNG") ? 0 : 1;
  }
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "xshot: no display\n");
    return 2;
  }
  const long pid = std::strtol(argv[2], nullptr, 10);
  const Window w = findWindow(d, DefaultRootWindow(d), pid);
  int rc = 1;
  int x = 0, y = 0, width = 0, height = 0;
  if (w && geometry(d, w, x, y, width, height)) {
    if (cmd == "geometry") {
      std::printf("%d %d %d %d\n", x, y, width, height);
      rc = 0;
    } else if (cmd == "click" && argc == 5) {
      int cx = std::atoi(argv[3]);
      const int cy = std::atoi(argv[4]);
      if (cx < 0) cx += width;
      XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x + cx, y + cy);
      sendButton(d, w, cx, cy, x + cx, y + cy, true);
      sendButton(d, w, cx, cy, x + cx, y + cy, false);
      rc = 0;
    } else if (cmd == "close") {
      XEvent ev;
      std::memset(&ev, 0, sizeof ev);
      ev.xclient.type = ClientMessage;
      ev.xclient.window = w;
      ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
      ev.xclient.data.l[1] = CurrentTime;
      XSendEvent(d, w, False, NoEventMask, &ev);
      XFlush(d);
      rc = 0;
    } else {
      rc = 2;
    }
  }
  XCloseDisplay(d);
  return rc;
}
