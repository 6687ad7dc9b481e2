// Spectrum bars: hue along the spectrum, brighter toward the bar's top, the reflection faded.
#version 120
uniform float uLevel;
varying vec2 vBar;

void main() {
  float x = vBar.x;
  vec3 hue = clamp(abs(mod(x * 4.0 + vec3(0.0, 4.0, 2.0), 6.0) - 3.0) - 1.0, 0.0, 1.0);
  float h = abs(vBar.y);
  vec3 c = mix(hue * 0.6, vec3(1.0), h * h * 0.5) * (0.55 + 0.45 * h + 0.5 * uLevel);
  float alpha = vBar.y < 0.0 ? 0.28 : 1.0;
  gl_FragColor = vec4(c, alpha);
}
