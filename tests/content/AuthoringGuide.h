// The authoring guide (docs/authoring.md) as the tests read it: its text and its fenced code
// blocks, each with its language and the file name it is tagged with ("```vmasm file=a/b.vmasm").
#pragma once
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct GuideBlock {
  std::string language;
  std::string file;  // "" for a block without a file tag
  std::string body;
};

inline std::string authoringGuideText() {
  std::ifstream in(VIRELUMA_AUTHORING_GUIDE, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<GuideBlock> authoringGuideBlocks(const std::string& text) {
  std::vector<GuideBlock> blocks;
  std::istringstream lines(text);
  GuideBlock* open = nullptr;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("```", 0) != 0) {
      if (open) open->body += line + "\n";
      continue;
    }
    if (open) {
      open = nullptr;
      continue;
    }
    std::istringstream info(line.substr(3));
    GuideBlock block;
    info >> block.language;
    for (std::string word; info >> word;)
      if (word.rfind("file=", 0) == 0) block.file = word.substr(5);
    blocks.push_back(block);
    open = &blocks.back();
  }
  return blocks;
}
