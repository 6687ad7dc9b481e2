// The pool of off-screen render targets. One CFrameBufferObject per target size (a frame-buffer
// object with its depth buffer) holds colour targets of two kinds, a 2-D texture or a
// renderbuffer, each float or not. A user asks the pool for a target, binds it, draws, unbinds it
// (which yields the target's GL name) and gives it back with setUnused(); targets given back age
// and are deleted after "gl.renderbuffer_life" seconds idle, and a frame buffer left without
// targets goes with them. Binds nest: unbinding re-selects the enclosing target, or the window
// with the viewport it had. Frame thread only, with the window's context current.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

class IRenderHost;
class CFrameBufferObject;
class CFrameBufferObjects;

// One colour target of its owner's size.
class CRenderBufferObject {
public:
  CRenderBufferObject(CFrameBufferObject* owner, bool isTexture, bool isFloat);
  ~CRenderBufferObject();
  CRenderBufferObject(const CRenderBufferObject&) = delete;
  CRenderBufferObject& operator=(const CRenderBufferObject&) = delete;

  // Flags the target in use, pushes it on the pool's bound stack and makes it the draw target
  // with the viewport set to its size.
  void bind();
  // Detaches it, pops the bound stack and re-selects the enclosing target (or the window). The
  // target stays in use. Answers the texture name (texture kind) or the renderbuffer name.
  unsigned unbind();
  // Gives the target back to the pool.
  void setUnused();

  int getWidth() const;
  int getHeight() const;
  bool isInUse() const { return inUse; }
  int64_t getAge() const { return age; }
  bool getIsFloat() const { return isFloat; }

  CFrameBufferObject* owner;
  unsigned texture = 0;       // texture kind, else 0
  unsigned renderBuffer = 0;  // renderbuffer kind, else 0
  bool inUse = false;
  bool isTexture;
  bool isFloat;
  int64_t age = 0;  // idle milliseconds; 0 while in use
  int64_t gpuHeld = 0;  // bytes charged to the graphics-memory ledger

private:
  friend class CFrameBufferObject;
  // Makes this target colour attachment 0 of the bound frame buffer and checks completeness.
  void attach();
};

// The frame buffer of one size with its targets.
class CFrameBufferObject {
public:
  CFrameBufferObject(CFrameBufferObjects* manager, int width, int height);
  // Deletes the targets, then the frame buffer and its depth buffers.
  ~CFrameBufferObject();
  CFrameBufferObject(const CFrameBufferObject&) = delete;
  CFrameBufferObject& operator=(const CFrameBufferObject&) = delete;

  // The first free target of this kind, else a new one. Float only when float render targets
  // are allowed.
  CRenderBufferObject* getRenderBuffer(bool isTexture, bool isFloat);
  // The first free target of exactly this kind, or null.
  CRenderBufferObject* findFree(bool isTexture, bool isFloat);
  // The texture target holding this GL texture name, or null.
  CRenderBufferObject* findRenderBuffer(unsigned textureName);

  CFrameBufferObjects* manager;
  int width, height;
  unsigned fbo = 0;
  unsigned depthBuffer = 0;
  std::vector<std::unique_ptr<CRenderBufferObject>> renderBuffers;
  int savedViewport[4] = {0, 0, 0, 0};
  int bindCount = 0;
  // Depth buffers of the second and deeper nesting levels (index bindCount - 2), made when a
  // target of this frame buffer is bound while another of its targets is still bound, so a
  // nested clear cannot wipe the suspended parent's depth.
  std::vector<unsigned> nestedDepthBuffers;
  int64_t gpuHeld = 0;  // its depth buffers' bytes, charged to the graphics-memory ledger

private:
  friend class CRenderBufferObject;
  void bind();
  void unbind();
  // Binds the frame buffer with the depth buffer of the current nesting level and its viewport.
  void select();
  unsigned depthForLevel(int level);
};

class CFrameBufferObjects {
public:
  explicit CFrameBufferObjects(IRenderHost& vis);
  ~CFrameBufferObjects();
  // For an engine given up: its idle objects are no longer offered to the GPU memory ledger (a
  // later engine's shortage must not free them from its own thread and context). They stay counted.
  void leaveGpuLedger();
  CFrameBufferObjects(const CFrameBufferObjects&) = delete;
  CFrameBufferObjects& operator=(const CFrameBufferObjects&) = delete;

  // A free target of the size and kind, not yet in use; null (with a warning) when the driver
  // has no frame-buffer objects, or when a new one would pass the graphics-memory bound for the
  // scene asking (idle targets are deleted first). Sides are clamped to 1..sideLimit().
  CRenderBufferObject* getRenderBuffer(int width, int height, bool isTexture, bool isFloat);
  // The longest side a target may have: the card's largest texture and renderbuffer sizes, asked
  // of GL once per pool.
  int sideLimit();
  // Bytes a target of this size and kind takes on the card, and a depth buffer of this size.
  int64_t targetBytes(int width, int height, bool isFloat);
  static int64_t depthBytes(int width, int height);
  // Deletes idle targets, longest idle first, and the frame buffers they leave empty, until at
  // least `wanted` bytes are freed or none is left; answers the bytes freed.
  int64_t reclaim(int64_t wanted);
  CFrameBufferObject* getFrameBuffer(int width, int height);
  // The frame buffer of this size (sides already clamped), or null.
  CFrameBufferObject* findFrameBuffer(int width, int height);
  // The texture target holding this GL texture name, or null.
  CRenderBufferObject* findRenderBuffer(unsigned textureName);
  // Ages idle targets by `ms` and deletes those older than "gl.renderbuffer_life" seconds, and
  // frame buffers left empty. Once per frame.
  void update(int ms);
  // Logs the bound frame buffer's status when it is not complete.
  void checkStatus();
  // The message of one completeness status (nothing for a complete frame buffer).
  static void logStatus(unsigned status);

  bool isValid() const { return valid; }
  IRenderHost& getVis() { return vis; }
  int getFlags() const;
  bool has16BitRenderBuffers() const;

  bool valid = false;
  std::vector<std::unique_ptr<CFrameBufferObject>> frameBuffers;
  std::vector<CRenderBufferObject*> boundBuffers;  // innermost last; not owned
  IRenderHost& vis;

private:
  bool warnedUnsupported_ = false;
  int sideLimit_ = 0;  // the card's, once asked
  int reclaimer_ = 0;
  // The frame buffer a request is being admitted for: reclaiming leaves it in place.
  CFrameBufferObject* keep_ = nullptr;
};
