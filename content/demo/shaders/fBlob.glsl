// Metaballs: two-sided diffuse and specular light, the colour turning from blue to magenta with the
// bass, a rim glow with the level.
#version 120
uniform float uLevel;
uniform float uBass;
uniform float uTreble;
varying vec3 vNormal;
varying vec3 vEye;

void main() {
  vec3 n = normalize(vNormal);
  vec3 v = normalize(-vEye);
  if (dot(n, v) < 0.0) n = -n;
  vec3 l = normalize(vec3(0.5, 0.8, 0.6));
  float diffuse = max(dot(n, l), 0.0);
  float spec = pow(max(dot(reflect(-l, n), v), 0.0), 24.0);
  float rim = pow(1.0 - max(dot(n, v), 0.0), 2.0);
  vec3 base = mix(vec3(0.2, 0.45, 1.0), vec3(1.0, 0.25, 0.75), clamp(uBass * 0.5 + 0.5, 0.0, 1.0));
  vec3 c = base * (0.18 + 0.8 * diffuse) + vec3(1.0) * spec * (0.4 + clamp(uTreble, 0.0, 1.0) * 0.6);
  c += vec3(0.6, 0.8, 1.0) * rim * (0.2 + 1.5 * uLevel);
  gl_FragColor = vec4(c, 1.0);
}
