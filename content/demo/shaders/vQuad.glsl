// A full-screen quad given in clip coordinates (-1..1); the matrices are left out on purpose.
#version 120
varying vec2 vUv;

void main() {
  vUv = gl_Vertex.xy * 0.5 + 0.5;
  gl_FrontColor = gl_Color;
  gl_Position = vec4(gl_Vertex.xy, 0.0, 1.0);
}
