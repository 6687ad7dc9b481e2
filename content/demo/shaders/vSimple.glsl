// The on-screen display's vertex shader: position through the fixed matrices, texture coordinate
// and colour passed on.
#version 120
varying vec2 vTex;

void main() {
  vTex = gl_MultiTexCoord0.xy;
  gl_FrontColor = gl_Color;
  gl_Position = ftransform();
}
