// The authoring guide (docs/authoring.md) as the tests read it: its text and its fenced code
// blocks, each with its language and its tag: the file it is ("```vmasm file=a/b.vmasm"); for a
// quoted log, the change to the worked example's files that writes it ("```text log=old>new", the
// rest of the line), or for quoted build output the change that makes the build print it
// ("```text build=old>new"); a quotation a test names ("```text quote=timeout"); a line of
// `vmasm -d`'s listing of the example at a code index ("```text listing=164").
#pragma once
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

struct GuideBlock {
  std::string language;
  std::string file;  // "" for a block without a file tag
  std::string log;   // "old>new" for a quoted log, else ""
  std::string build;  // "old>new" for quoted build output, else ""
  std::string quote;  // the name of a quotation, else ""
  std::string listing;  // the code index of a listing line, else ""
  std::string body;
};

inline std::string guideText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

#ifdef VIRELUMA_AUTHORING_GUIDE
inline std::string authoringGuideText() { return guideText(VIRELUMA_AUTHORING_GUIDE); }
#endif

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
    for (auto [key, field] : {std::pair{" log=", &block.log}, std::pair{" build=", &block.build}}) {
      const size_t at = tags.find(key);
      if (at == std::string::npos) continue;
      *field = tags.substr(at + std::string(key).size());
      tags.erase(at);
    }
    std::istringstream info(tags);
    info >> block.language;
    for (std::string word; info >> word;) {
      if (word.rfind("file=", 0) == 0) block.file = word.substr(5);
      if (word.rfind("quote=", 0) == 0) block.quote = word.substr(6);
      if (word.rfind("listing=", 0) == 0) block.listing = word.substr(8);
    }
    blocks.push_back(block);
    open = &blocks.back();
  }
  return blocks;
}
