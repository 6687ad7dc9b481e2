// The render fixture plus what scene drawing needs: a VM manager with one loaded scene program
// (built with vmasm), a virtual file system over the test's folder with the test shaders in
// "shaders/", and quads written as vertex-buffer floats.
#pragma once
#include "RenderFixture.h"

#include <string>
#include <vector>

#include "graphics/renderTexture.h"
#include "graphics/shaders.h"
#include "graphics/vertexBuffers.h"
#include "vm/VMState.h"

class SceneDrawTest : public RenderTest {
protected:
  void SetUp() override;
  void TearDown() override;

  // A small scene program with some static words; its memory is what vertex buffers use.
  VMState* loadProgram();
  // Writes "shaders/<name>" in the test folder and registers it with the file system.
  static void writeShader(const std::string& name, const std::string& text);

  // The floats of one vertex of `format` at (x, y) with the test's attribute values.
  static std::vector<float> vertex(int format, float x, float y);
  // A quad (GL_QUADS order) over [x0, x1] x [y0, y1] in normalised device coordinates.
  static std::vector<float> quad(int format, float x0, float y0, float x1, float y1);
  // Writes floats through a lock of buffer `id` and unlocks it.
  static void fill(int id, const std::vector<float>& floats);

  // Attribute values the quads carry.
  static constexpr float kTex0[3] = {0.2f, 0.4f, 0.6f};
  static constexpr float kColour[4] = {0.1f, 0.3f, 0.5f, 1.0f};
  static constexpr float kNormal[3] = {0.7f, 0.8f, 0.9f};
  static constexpr float kTex1[3] = {0.25f, 0.5f, 0.75f};
  static constexpr float kTex2[3] = {0.9f, 0.1f, 0.3f};
  // "shaders/show.vert" + "shaders/show.frag": colour = one attribute, chosen by the uniform
  // "which": 0 texcoord 0, 1 colour, 2 normal, 3 texcoord 1, 4 texcoord 2.
  int showShader = 0;
};
