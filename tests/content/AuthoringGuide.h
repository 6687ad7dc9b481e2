// The authoring guide (docs/authoring.md) as the tests read it: its text and its fenced code
// blocks, each with its language and its tag: the file it is ("```vmasm file=a/b.vmasm"), or for a
// quoted log, the change to the worked example's program that writes it ("```text log=old>new",
// the rest of the line).
#pragma once
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct GuideBlock {
  std::string language;
  std::string file;  // "" for a block without a file tag
  std::string log;   // "old>new" for a quoted log, else ""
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
    std::string tags = line.substr(3);
    GuideBlock block;
    const size_t log = tags.find(" log=");
    if (log != std::string::npos) {
      block.log = tags.substr(log + 5);
      tags.erase(log);
    }
    std::istringstream info(tags);
    info >> block.language;
    for (std::string word; info >> word;)
      if (word.rfind("file=", 0) == 0) block.file = word.substr(5);
    blocks.push_back(block);
    open = &blocks.back();
  }
  return blocks;
}
