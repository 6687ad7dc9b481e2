// One Zx7 started in a folder by the end-to-end tests, under the test's X server: its window found
// by its process id, keys and the close message sent to it, its picture grabbed with XGetImage, its
// exit awaited. Every wait is bounded; a program still running when the object ends is killed.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "graphics/image/ImageIO.h"
#include "support/FileText.h"
#include "support/PictureCompare.h"
#include "support/XInput.h"

struct Zx7Options {
  const char* display = nullptr;       // replaces DISPLAY ("" unsets it)
  std::filesystem::path out;           // standard output and error; default <dir>/stdout.txt
  std::function<bool()> inChild;       // runs in the child before it enters the folder; false ends it
  bool piped = false;                  // standard output and error through a pipe (see readOutput)

  Zx7Options& onDisplay(const char* name) {
    display = name;
    return *this;
  }
  Zx7Options& outputTo(std::filesystem::path path) {
    out = std::move(path);
    return *this;
  }
  Zx7Options& inTheChild(std::function<bool()> step) {
    inChild = std::move(step);
    return *this;
  }
  // Output that no limit on the child's files can cut short (a file-size limit covers the output
  // file too).
  Zx7Options& outputThroughPipe() {
    piped = true;
    return *this;
  }
};

class Zx7Run {
public:
  using Clock = std::chrono::steady_clock;
  using Picture = testsupport::Picture;  // RGB, top row first

  // Starts Zx7 in `dir` with the ALSA configuration `alsa`, kept beside the folder (so that a
  // folder mounted over in the child, or read back whole, does not hold it).
  Zx7Run(const std::filesystem::path& dir, const std::string& alsa, Zx7Options options = {})
      : dir(dir), out(options.out.empty() ? dir / "stdout.txt" : options.out) {
    const std::filesystem::path alsaPath = dir.parent_path() / (dir.filename().string() + ".asound.conf");
    std::ofstream(alsaPath) << alsa;
    int fds[2] = {-1, -1};
    if (options.piped && pipe2(fds, O_CLOEXEC) != 0) return;
    pid = fork();
    if (pid == 0) {
      if (options.inChild && !options.inChild()) _exit(126);
      if (chdir(dir.c_str()) != 0) _exit(127);
      setenv("ALSA_CONFIG_PATH", alsaPath.c_str(), 1);
      if (options.display && *options.display)
        setenv("DISPLAY", options.display, 1);
      else if (options.display)
        unsetenv("DISPLAY");
      const int fd = options.piped ? fds[1] : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      execl(ZX7_PATH, "Zx7", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (options.piped) {
      ::close(fds[1]);
      outPipe = fds[0];
    }
    dpy = XOpenDisplay(nullptr);
  }
  ~Zx7Run() {
    if (pid > 0 && !exited) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    if (outPipe >= 0) ::close(outPipe);
    if (dpy) XCloseDisplay(dpy);
  }
  Zx7Run(const Zx7Run&) = delete;
  Zx7Run& operator=(const Zx7Run&) = delete;

  // This program's window (by _NET_WM_PID), once mapped.
  bool findWindow(int seconds = 30) {
    if (!dpy) return false;
    const Atom pidAtom = XInternAtom(dpy, "_NET_WM_PID", False);
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline && !exitedNow()) {
      Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
      unsigned n = 0;
      if (XQueryTree(dpy, root, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n && !window; ++i) {
          Atom type = 0;
          int format = 0;
          unsigned long items = 0, after = 0;
          unsigned char* data = nullptr;
          XWindowAttributes attributes{};
          if (XGetWindowProperty(dpy, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                                 &data) == Success &&
              data && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid &&
              XGetWindowAttributes(dpy, children[i], &attributes) && attributes.map_state == IsViewable)
            window = children[i];
          if (data) XFree(data);
        }
        if (children) XFree(children);
      }
      if (window) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  Picture grab() {
    XWindowAttributes attributes{};
    XGetWindowAttributes(dpy, window, &attributes);
    width = attributes.width;
    height = attributes.height;
    XImage* image = XGetImage(dpy, window, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    Picture p;
    if (!image) return p;
    p.reserve(size_t(width) * size_t(height) * 3);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const unsigned long pixel = XGetPixel(image, x, y);
        p.push_back((pixel >> 16) & 0xFF);
        p.push_back((pixel >> 8) & 0xFF);
        p.push_back(pixel & 0xFF);
      }
    XDestroyImage(image);
    return p;
  }

  // A grab once the picture is no longer blank: the scene lists have loaded and a scene shows.
  Picture firstPicture() {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    Picture p;
    while (Clock::now() < deadline && !exitedNow()) {
      p = grab();
      if (testsupport::pictureBrightness(p) > 4.0) return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return p;
  }

  // A grab saved as PNG beside the tests, to look at.
  void save(const Picture& p, const std::string& name) const {
    auto* bytes = new unsigned char[p.size()];
    std::copy(p.begin(), p.end(), bytes);
    CImage image(width, height, false, bytes);
    imageSave(image, (std::filesystem::path(VIRELUMA_BINARY_DIR) / name).string());
  }

  void sendKey(KeySym sym) {
    XEvent event = testsupport::xKeyPress(dpy, sym);
    event.xkey.window = window;
    XSendEvent(dpy, window, True, KeyPressMask, &event);
    event.type = KeyRelease;
    XSendEvent(dpy, window, True, KeyReleaseMask, &event);
    XFlush(dpy);
  }

  // The window manager's close message, as a click on the window's close box sends it.
  void close() {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, window, False, NoEventMask, &event);
    XFlush(dpy);
  }

  // The exit status once the program ends; -1 when it did not end in time or never started.
  int waitExit(int seconds) {
    if (pid <= 0) return -1;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < deadline) {
      if (exitedNow()) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  // A run that never started (pid -1) counts as ended: waitpid(-1) would await any child of the test.
  bool exitedNow() {
    if (pid <= 0) return true;
    if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
    return exited;
  }

  // Sends `sig` to the program while it runs (never to process -1, every process of the user, nor
  // to a process id already awaited and free for reuse); false when nothing was sent.
  bool signal(int sig) { return pid > 0 && !exited && ::kill(pid, sig) == 0; }

  std::string output() const { return testsupport::readFileText(out); }

  // With outputThroughPipe: everything the program writes, read until it closes its end (bounded).
  std::string readOutput(int seconds) {
    std::string text;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    while (outPipe >= 0 && Clock::now() < deadline) {
      pollfd p{outPipe, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buffer[4096];
      const ssize_t n = read(outPipe, buffer, sizeof buffer);
      if (n > 0)
        text.append(buffer, size_t(n));
      else if (n == 0 || errno != EINTR)
        break;
    }
    return text;
  }

  std::filesystem::path dir, out;
  pid_t pid = -1;
  int outPipe = -1;
  int status = 0;
  bool exited = false;
  Display* dpy = nullptr;
  Window window = 0;
  int width = 0, height = 0;
};

// An X server of the test's own (Xvfb on the first free display), so it can be ended under a
// running program; the display's name is empty when it could not start.
class OwnXServer {
public:
  OwnXServer() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid = fork();
    if (pid == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (pid > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (!number.empty()) name = ":" + number;
  }
  ~OwnXServer() { end(); }
  void end() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }

  pid_t pid = -1;
  std::string name;
};
