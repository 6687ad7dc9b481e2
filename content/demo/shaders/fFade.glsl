// Cross-fade of two pictures: tex0 (the outgoing one) to tex1 (the incoming one) by uMix, with a
// soft wipe that runs from the centre outwards.
#version 120
uniform sampler2D tex0;
uniform sampler2D tex1;
uniform float uMix;
uniform float uAspect;
varying vec2 vUv;

void main() {
  vec2 p = (vUv - 0.5) * vec2(uAspect, 1.0);
  float edge = uMix * 1.5 - 0.25 - length(p) * 0.5;
  float t = smoothstep(0.0, 0.5, edge);
  vec4 a = texture2D(tex0, vUv);
  vec4 b = texture2D(tex1, vUv);
  gl_FragColor = vec4(mix(a.rgb, b.rgb, t), 1.0);
}
