// "tiles": a kaleidoscope of our small picture. uPhase (level) turns it, uZoom (bass) breathes it,
// uBeat flashes it, the three bands colour it. In silence it stands still.
#version 120
uniform sampler2D tex0;
uniform float uPhase;
uniform float uZoom;
uniform float uBeat;
uniform float uAspect;
uniform float uBass;
uniform float uMid;
uniform float uTreble;
varying vec2 vUv;

void main() {
  vec2 p = (vUv - 0.5) * 2.0;
  p.x *= uAspect;
  float r = length(p);
  float a = atan(p.y, p.x) + uPhase;
  float segment = 6.2831853 / 8.0;
  a = mod(a, segment);
  a = abs(a - segment * 0.5);
  vec2 q = vec2(cos(a), sin(a)) * r * (1.3 + 0.4 * uZoom) + vec2(uPhase * 0.15, 0.0);
  vec4 t = texture2D(tex0, q);
  vec3 tint = vec3(0.8) + 0.4 * clamp(vec3(uBass, uMid, uTreble), -1.0, 1.0);
  vec3 back = vec3(0.05, 0.03, 0.1) + vec3(0.2, 0.1, 0.35) * max(1.0 - r, 0.0);
  vec3 c = mix(back, t.rgb * tint * 1.35, t.a);
  c += vec3(1.0) * uBeat * 0.25 * t.a;
  gl_FragColor = vec4(c * smoothstep(2.2, 0.3, r), 1.0);
}
