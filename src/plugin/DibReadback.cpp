/*
 * Reads GL pixels as blue-green-red bytes with 4-byte row padding, restoring the caller's pack
 * alignment afterwards.
 */
#include "plugin/DibReadback.h"

#include <GL/glew.h>

void dibReadPixels(int width, int height, void* bits) {
  GLint alignment = 4;
  glGetIntegerv(GL_PACK_ALIGNMENT, &alignment);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadPixels(0, 0, width, height, GL_BGR_EXT, GL_UNSIGNED_BYTE, bits);
  glPixelStorei(GL_PACK_ALIGNMENT, alignment);
}
