// Spectrum bars: the texture coordinate carries (position along the spectrum 0..1, bar height;
// negative in the reflection).
#version 120
varying vec2 vBar;

void main() {
  vBar = gl_MultiTexCoord0.xy;
  gl_Position = ftransform();
}
