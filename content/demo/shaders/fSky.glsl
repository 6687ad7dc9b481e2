// The spectrum scene's backdrop: a night gradient with a horizon glow that the level and the bass
// brighten. In silence a still gradient.
#version 120
uniform float uLevel;
uniform float uBass;
uniform float uHorizon;
varying vec2 vUv;

void main() {
  float y = vUv.y * 2.0 - 1.0;
  float d = abs(y - uHorizon);
  float glow = exp(-d * (9.0 - 4.0 * clamp(uBass * 0.5 + 0.5, 0.0, 1.0)));
  vec3 top = vec3(0.02, 0.02, 0.08);
  vec3 low = vec3(0.10, 0.03, 0.12);
  vec3 c = mix(low, top, clamp(y * 0.5 + 0.5, 0.0, 1.0));
  c += vec3(0.9, 0.35, 0.6) * glow * (0.12 + 1.2 * uLevel);
  gl_FragColor = vec4(c, 1.0);
}
