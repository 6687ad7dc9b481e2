// Test helper: points alsa-lib at a configuration of our own for the life of the object, so the
// real ALSA backend runs without a sound card. The previous ALSA_CONFIG_PATH comes back after.
#pragma once
#include <cstdlib>
#include <fstream>
#include <string>

class AlsaConfig {
public:
  // `text` is the whole configuration; it is written to `path`.
  AlsaConfig(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
    if (const char* old = std::getenv("ALSA_CONFIG_PATH")) {
      hadOld_ = true;
      old_ = old;
    }
    setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
  }
  ~AlsaConfig() {
    if (hadOld_)
      setenv("ALSA_CONFIG_PATH", old_.c_str(), 1);
    else
      unsetenv("ALSA_CONFIG_PATH");
  }

  // A default capture PCM that reads `infile` (raw S16_LE stereo) over a null device.
  static std::string fileCapture(const std::string& infile) {
    return "pcm.default {\n"
           "  type file\n"
           "  slave.pcm { type null }\n"
           "  file \"/dev/null\"\n"
           "  infile \"" + infile + "\"\n"
           "  format \"raw\"\n"
           "}\n";
  }

private:
  bool hadOld_ = false;
  std::string old_;
};
