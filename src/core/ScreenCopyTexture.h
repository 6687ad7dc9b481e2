// A texture that takes a copy of the lower-left part of the frame buffer: begin() narrows the
// viewport to the copy size (the requested size halved until it fits the viewport, at most the
// largest texture), the caller draws, end() copies what was drawn into the texture and restores
// the viewport. The stand-alone program holds one; nothing in the engine creates it.
// Frame thread only, with the context current.
#pragma once

class ScreenCopyTexture {
public:
  ScreenCopyTexture(int width, int height) : requestedWidth(width), requestedHeight(height) {}
  ~ScreenCopyTexture() { release(); }
  ScreenCopyTexture(const ScreenCopyTexture&) = delete;
  ScreenCopyTexture& operator=(const ScreenCopyTexture&) = delete;

  void begin();
  void end();
  unsigned getTexture() const { return texture; }
  int getCopyWidth() const { return copyWidth; }
  int getCopyHeight() const { return copyHeight; }
  void release();

private:
  int requestedWidth, requestedHeight;
  int copyWidth = 0, copyHeight = 0;
  int savedViewport[4] = {0, 0, 0, 0};
  unsigned texture = 0;
};
