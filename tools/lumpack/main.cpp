// lumpack: packs files into a ".lumarch" content archive.
//
//   lumpack [-z | -s] [-0 .. -9] [-C dir] -o archive.lumarch (folder | @list | file...)
//
//   folder   every file below it, named by its path relative to the folder ("/"-separated), sorted
//   @list    one member name per line (blank lines and lines starting with "#" skipped)
//   file     a file, named by the path as given
//   -C dir   lists and files are read relative to dir (their names stay as given)
//   -z / -s  compress / store every member; by default a member is compressed when that makes it
//            smaller
//   -0..-9   zlib level (default 9)
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/fileArchive.h"
#include "foundation/fileSystem.h"
#include "lumpackWriter.h"

namespace fs = std::filesystem;

namespace {

enum class Mode { Auto, Compress, Store };

int usage() {
  std::fprintf(stderr, "usage: lumpack [-z | -s] [-0..-9] [-C dir] -o archive.lumarch (folder | @list | file...)\n");
  return 2;
}

bool addFile(LumpackArchive& archive, const fs::path& source, const std::string& name, Mode mode, int level) {
  if (!vfileIsPlainName(name) || name.size() > VFILE_MAX_NAME) {
    std::fprintf(stderr, "lumpack: bad member name '%s'\n", name.c_str());
    return false;
  }
  LumpackMember m;
  m.name = name;
  m.level = level;
  if (!lumpackReadFile(source.string(), m.data)) {
    std::fprintf(stderr, "lumpack: cannot read '%s'\n", source.string().c_str());
    return false;
  }
  if (m.data.size() > VFILE_MAX_MEMBER_SIZE) {
    std::fprintf(stderr, "lumpack: '%s' is too large\n", source.string().c_str());
    return false;
  }
  if (mode == Mode::Auto) {
    m.compress = true;
    m.compress = lumpackStoredBytes(m).size() < m.data.size();
  } else {
    m.compress = mode == Mode::Compress;
  }
  archive.members.push_back(std::move(m));
  return true;
}

bool addFolder(LumpackArchive& archive, const fs::path& folder, Mode mode, int level) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file()) names.push_back(entry.path().lexically_relative(folder).generic_string());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names)
    if (!addFile(archive, folder / name, name, mode, level)) return false;
  return true;
}

bool addList(LumpackArchive& archive, const fs::path& base, const std::string& listPath, Mode mode, int level) {
  std::ifstream in(base / listPath);
  if (!in) {
    std::fprintf(stderr, "lumpack: cannot read list '%s'\n", listPath.c_str());
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (!addFile(archive, base / line, line, mode, level)) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Mode mode = Mode::Auto;
  int level = 9;
  std::string output;
  fs::path base = ".";
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-z") mode = Mode::Compress;
    else if (a == "-s") mode = Mode::Store;
    else if (a.size() == 2 && a[0] == '-' && a[1] >= '0' && a[1] <= '9') level = a[1] - '0';
    else if (a == "-o" && i + 1 < argc) output = argv[++i];
    else if (a == "-C" && i + 1 < argc) base = argv[++i];
    else if (!a.empty() && a[0] == '-') return usage();
    else inputs.push_back(a);
  }
  if (output.empty() || inputs.empty()) return usage();

  LumpackArchive archive;
  bool ok = true;
  if (inputs.size() == 1 && fs::is_directory(base / inputs[0])) {
    ok = addFolder(archive, base / inputs[0], mode, level);
  } else {
    for (const std::string& input : inputs) {
      ok = input[0] == '@' ? addList(archive, base, input.substr(1), mode, level)
                           : addFile(archive, base / input, input, mode, level);
      if (!ok) break;
    }
  }
  if (!ok) return 1;
  if (archive.members.empty() || archive.members.size() > VFILE_MAX_FILES) {
    std::fprintf(stderr, "lumpack: an archive holds 1 to %u files, not %zu\n", VFILE_MAX_FILES,
                 archive.members.size());
    return 1;
  }
  LumpackBytes image = lumpackBuild(archive);
  if (image.size() > 0xFFFFFFFFu) {
    std::fprintf(stderr, "lumpack: archive would exceed 4 GiB\n");
    return 1;
  }
  std::string error;
  if (!lumpackWriteImage(image, output, &error)) {
    std::fprintf(stderr, "lumpack: %s\n", error.c_str());
    return 1;
  }
  std::printf("lumpack: %zu files, %zu bytes -> %s\n", archive.members.size(), image.size(), output.c_str());
  return 0;
}
