// Textured and tinted: texture times colour, the colour channels also times alpha, so the glyph
// pass that adds (one, one) adds only what the glyph covers.
#version 120
uniform sampler2D tex0;
varying vec2 vTex;

void main() {
  vec4 c = texture2D(tex0, vTex) * gl_Color;
  gl_FragColor = vec4(c.rgb * c.a, c.a);
}
