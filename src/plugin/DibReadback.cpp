#include "plugin/DibReadback.h"

#include <GL/glew.h>

#include <algorithm>

void dibReadPixels(int width, int height, void* bits) {
  GLint alignment = 4;
  glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(0, 0, width, height, GL_BGR_EXT, GL_UNSIGNED_BYTE, bits);
  glPixelStorei(GL_PACK_ALIGNMENT, alignment);
}

void dibLargestTarget(int* width, int* height) {
  GLint renderbuffer = 0, texture = 0, viewport[2] = {0, 0};
  glGetIntegerv(GL_MAX_RENDERBUFFER_SIZE_EXT, &renderbuffer);
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &texture);
  glGetIntegerv(GL_MAX_VIEWPORT_DIMS, viewport);
  const int side = std::min(renderbuffer, texture);
  *width = std::max(0, std::min(side, static_cast<int>(viewport[0])));
  *height = std::max(0, std::min(side, static_cast<int>(viewport[1])));
}
