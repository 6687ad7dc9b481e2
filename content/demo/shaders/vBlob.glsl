// Metaballs: normals to eye space for the lighting.
#version 120
varying vec3 vNormal;
varying vec3 vEye;

void main() {
  vNormal = gl_NormalMatrix * gl_Normal;
  vEye = (gl_ModelViewMatrix * gl_Vertex).xyz;
  gl_Position = ftransform();
}
