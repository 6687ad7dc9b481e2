// Textured and tinted: texture times colour, the colour channels also times the colour's alpha.
// The font atlas is premultiplied white, so the glyph pass that adds (one, one) adds only what
// the glyph covers, faded with the message.
#version 120
uniform sampler2D tex0;
varying vec2 vTex;

void main() {
  vec4 c = texture2D(tex0, vTex) * gl_Color;
  gl_FragColor = vec4(c.rgb * gl_Color.a, c.a);
}
