// How the graphics layer sees its visualiser: the settings, the graphics flags, the render size,
// the frame time, the render list's size, the frame-buffer pool and the texture cache's hooks. The visualiser implements it; tests use a
// fake. Frame thread only.
#pragma once
#include "graphics/glib.h"

class CFrameBufferObjects;

// Visualiser flags the graphics layer reads (the visualiser defines the others).
enum : int {
  VISFLAG_16BIT_RENDER_BUFFERS = 0x200,  // render targets are stored as RGB 5-6-5
  VISFLAG_16BIT_TEXTURES = 0x400,        // uploaded pictures are dithered to 16 bits
  VISFLAG_POW2_TEXTURES = 0x800,         // pictures and render targets are rounded to powers of two
};

class IRenderHost {
public:
  virtual ~IRenderHost() = default;

  // The settings ("gl.*" keys); every read stores the default when the key is missing.
  virtual GLSettings& getSettings() = 0;
  // The visualiser's flag bits (VISFLAG_*).
  virtual int getFlags() const = 0;
  // The render size override when above 0, else the window's size.
  virtual int getRenderWidth() const = 0;
  virtual int getRenderHeight() const = 0;
  // The filtered frame time in seconds (0 to 0.5): the on-screen display's fades and ageing.
  virtual float getTimePass() const = 0;
  // Entries in the render list; the display's messages age only while it is not empty.
  virtual int getRenderListSize() const = 0;
  // The frame-buffer pool, or null before it exists.
  virtual CFrameBufferObjects* getFrameBuffers() = 0;

  // Texture cache: waits for a file texture's load (and uploads it on this thread).
  virtual void ensureTextureLoaded(int cacheId) = 0;
  // Texture cache: logs one line describing the texture (the shutdown leak report).
  virtual void printTextureInfo(int cacheId) = 0;
  // The on-screen display's logo texture id, drawn in place of textures that failed; 0 when none.
  virtual int getLogoTextureId() const = 0;
};
