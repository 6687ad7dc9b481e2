// Textured and tinted: texture times colour. The display fades its messages by a colour whose
// channels already carry the alpha (the font atlas is premultiplied white), so the glyph pass that
// adds (one, one) adds only what the glyph covers, faded with the message; the logo's colour is
// white with the fade in its alpha alone, so the blend fades it once.
#version 120
uniform sampler2D tex0;
varying vec2 vTex;

void main() {
  gl_FragColor = texture2D(tex0, vTex) * gl_Color;
}
