// ScreenCopyTexture: a copy of the lower-left frame-buffer region in a texture.
#include "core/ScreenCopyTexture.h"

#include <GL/glew.h>

#include <algorithm>

void ScreenCopyTexture::begin() {
  GLint viewport[4] = {0, 0, 0, 0};
  glGetIntegerv(GL_VIEWPORT, viewport);
  // Saved so end() can restore the full viewport after drawing into the narrowed region.
  std::copy(viewport, viewport + 4, savedViewport);
  // Each side is halved until it fits: a requested width of 1024 in an 800-wide viewport becomes
  // 512.
  int width = requestedWidth, height = requestedHeight;
  while (width > viewport[2] && width > 0) width /= 2;
  while (height > viewport[3] && height > 0) height /= 2;
  GLint maxSize = 0;
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
  width = std::min(width, int(maxSize));
  height = std::min(height, int(maxSize));
  // A size change drops the old texture, so end() allocates a new one at the new size.
  if (width != copyWidth || height != copyHeight) release();
  copyWidth = width;
  copyHeight = height;
  glViewport(0, 0, copyWidth, copyHeight);
}

void ScreenCopyTexture::end() {
  if (copyWidth > 0 && copyHeight > 0) {
    // The first copy allocates storage with glCopyTexImage2D, and later copies write into it with
    // glCopyTexSubImage2D.
    if (texture == 0) {
      glGenTextures(1, &texture);
      glBindTexture(GL_TEXTURE_2D, texture);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
      glCopyTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 0, 0, copyWidth, copyHeight, 0);
    } else {
      glBindTexture(GL_TEXTURE_2D, texture);
      glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, copyWidth, copyHeight);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  // The viewport is restored even when a zero size skipped the copy.
  glViewport(savedViewport[0], savedViewport[1], savedViewport[2], savedViewport[3]);
}

void ScreenCopyTexture::release() {
  if (texture != 0) glDeleteTextures(1, &texture);
  texture = 0;
}
