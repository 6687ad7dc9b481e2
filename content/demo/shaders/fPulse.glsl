// "pulse": a tunnel of rings and spokes. Level drives the travel (uPhase, accumulated by the
// program) and the glow, bass the ring width and warmth, mid the twist, treble the spokes' sparkle,
// uBeat a flash on each beat. In silence every input is 0 and the picture stands still.
#version 120
uniform float uPhase;
uniform float uLevel;
uniform float uBass;
uniform float uMid;
uniform float uTreble;
uniform float uBeat;
uniform float uAspect;
varying vec2 vUv;

void main() {
  vec2 p = (vUv - 0.5) * 2.0;
  p.x *= uAspect;
  float r = length(p) + 1e-3;
  float a = atan(p.y, p.x);
  float depth = 0.45 / r + uPhase;
  float bass = clamp(uBass * 0.5 + 0.5, 0.0, 1.0);
  float mid = clamp(uMid * 0.5 + 0.5, 0.0, 1.0);
  float treble = clamp(uTreble * 0.5 + 0.5, 0.0, 1.0);
  float rings = pow(0.5 + 0.5 * cos(depth * 9.0), 2.0 + 6.0 * (1.0 - bass));
  float spokes = pow(0.5 + 0.5 * cos(a * 8.0 + depth * (1.0 + 2.0 * mid)), 6.0) * (0.25 + 1.2 * treble);
  vec3 cold = vec3(0.15, 0.35, 0.95);
  vec3 warm = vec3(1.0, 0.35, 0.2);
  vec3 tint = mix(cold, warm, bass);
  float fog = smoothstep(0.0, 0.9, r);
  vec3 c = tint * rings * (0.35 + 1.6 * uLevel) + vec3(0.9, 0.8, 1.0) * spokes * (0.15 + uLevel);
  c *= fog;
  c += vec3(1.0, 0.9, 0.7) * uBeat * 0.35 * (1.0 - fog);
  c += vec3(0.05, 0.04, 0.1) * (1.0 - r * 0.5);
  gl_FragColor = vec4(c, 1.0);
}
