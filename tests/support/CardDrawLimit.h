// The largest picture the current GL context draws, asked of GL independently of the engine: the
// viewport's limit, the largest texture and the largest render buffer (llvmpipe: 16384).
#pragma once
#include <GL/glew.h>

#include <algorithm>

namespace testsupport {

inline int cardDrawLimit() {
  GLint viewport[2] = {0, 0}, texture = 0, renderbuffer = 0;
  glGetIntegerv(GL_MAX_VIEWPORT_DIMS, viewport);
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &texture);
  glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE_EXT, &renderbuffer);
  return std::min({viewport[0], viewport[1], texture, renderbuffer});
}

}  // namespace testsupport
