// The render-to-texture stack: texRenderBegin takes a pooled texture target, binds it and pushes
// it, so drawing lands in it; texRenderEnd pops and unbinds it (the enclosing target or the window
// becomes current again) and answers a new renderable texture id for the picture, valid until
// texRenderFinished gives the target back to the pool. Frame thread only.
#pragma once
#include <cstddef>
#include <vector>

class CRenderBufferObject;

// Targets begun and not yet ended, innermost last (null: a refused begin); the pool owns them.
extern std::vector<CRenderBufferObject*>& renderTextureStack;

// Sizes: a positive value in pixels, -1 the render size, -2 half of it; below -2 is invalid
// (256 x 256 with a warning). Sides of 0 or less become 1; rounded down to powers of two with
// VISFLAG_POW2_TEXTURES; a side past the card's largest is clamped to it with a warning (at most
// one a second). Clears colour and depth of the new target. When the pool cannot make a target (no
// frame-buffer objects, or past the graphics-memory bound for the scene asking) the answer is false
// and an empty entry is pushed, so every begin is matched by one end.
bool texRenderBegin(int width, int height, bool isFloat);
// The picture's new texture id; 0 for an empty entry (a refused begin), and with a warning on an
// empty stack.
int texRenderEnd();
// Gives a renderable id's target back to the pool and frees the id.
void texRenderFinished(int id);
// Unwinds the stack down to `depth` entries: unbinds and gives back each target above it that is
// still in use. texRenderReset unwinds all of it.
void texRenderUnwind(std::size_t depth);
void texRenderReset();
// The shutdown report of renderUtilsKill; empties the stack without unbinding.
void texRenderKillReport();
