// The player side of the Winamp module's tests: a host window that answers the module's requests
// (version, embed function, video playing) and records them, an embed function that makes the
// embed window as a window of the host and keeps the record it was handed. An awkward player acts
// from inside the module's calls: `duringRequest` runs inside its answer to each request,
// `duringEmbed` inside its embed function.
#pragma once
#include <functional>
#include <vector>

#include "WinampHost.h"
#include "platform/win/WinWindow.h"
#include "plugin/WindowsPlugin.h"
#include "support/PluginTestHost.h"

class WinampPlayer {
public:
  enum class Embed { None, Window, Nothing };  // no function; one making a window; one filling in nothing

  explicit WinampPlayer(PluginTestHost& host) : host_(host) {
    current() = this;
    main = host.createWindow(320, 240);
    host.answer = [this](HWND, UINT message, WPARAM, LPARAM lParam) -> LRESULT {
      if (message != WM_USER) return 0;
      // A copy: the hook may replace itself while it runs.
      if (auto hook = duringRequest) hook(lParam);
      switch (lParam) {
        case kWinampRequestVersion:
          return version;
        case kWinampRequestEmbedFunction:
          return embed == Embed::None ? 0 : reinterpret_cast<LRESULT>(&WinampPlayer::embedFunction);
        case kWinampRequestVideoPlaying:
          return videoPlaying ? 2 : 1;
        default:
          return 0;
      }
    };
  }
  ~WinampPlayer() {
    host_.answer = nullptr;
    current() = nullptr;
  }

  // The requests sent to the main window, in order.
  std::vector<HostMessage> requests() const {
    std::vector<HostMessage> out;
    for (const HostMessage& m : host_.sent)
      if (m.hwnd == main && m.message == WM_USER) out.push_back(m);
    return out;
  }
  std::vector<LPARAM> requestIds() const {
    std::vector<LPARAM> out;
    for (const HostMessage& m : requests()) out.push_back(m.lParam);
    return out;
  }
  // wParam of the last request `id` (-1 when none was sent).
  long long lastParam(LPARAM id) const {
    long long value = -1;
    for (const HostMessage& m : requests())
      if (m.lParam == id) value = static_cast<long long>(m.wParam);
    return value;
  }
  void fill(winampModule& module) const { module.hwndParent = winampWindow(main); }

  HWND main{};
  LRESULT version = 0x2900;
  Embed embed = Embed::Window;
  bool videoPlaying = false;
  EmbedWindowState* state = nullptr;  // the record the embed function was handed
  WinRect handed{};                   // the rectangle it held then
  HWND embedWindow{};
  std::function<void(LPARAM id)> duringRequest;
  std::function<void()> duringEmbed;

private:
  static WinampPlayer*& current() {
    static WinampPlayer* p = nullptr;
    return p;
  }
  static WinampWindow embedFunction(EmbedWindowState* state) {
    WinampPlayer* self = current();
    self->state = state;
    self->handed = WinRect{state->left, state->top, state->right, state->bottom};
    if (self->embed != Embed::Window) return 0;
    self->embedWindow = self->host_.createWindow(state->right - state->left, state->bottom - state->top,
                                                 state->left, state->top);
    state->me = winampWindow(self->embedWindow);
    if (auto hook = self->duringEmbed) hook();
    return state->me;
  }

  PluginTestHost& host_;
};
