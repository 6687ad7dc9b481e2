// lumpack: packs files into a ".lumarch" content archive, lists one, or extracts one.
// `lumpack --help` explains every mode and option.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/fileArchive.h"
#include "foundation/fileSystem.h"
#include "lumpackTools.h"
#include "lumpackWriter.h"

namespace fs = std::filesystem;

namespace {

// Printed by --help. The member limit quoted in it is tied to the engine's constant just below.
const char kHelp[] =
    "lumpack: writes, lists and extracts \".lumarch\" content archives.\n"
    "\n"
    "  lumpack [-z | -s] [-0..-9] [-C DIR] -o ARCHIVE.lumarch FOLDER\n"
    "  lumpack [-z | -s] [-0..-9] [-C DIR] -o ARCHIVE.lumarch (FILE | @LIST)...\n"
    "      Packs a folder, or files and lists of files, into ARCHIVE.\n"
    "      FOLDER   every file below it, named by its path inside the folder (\"scenes/list.xml\"),\n"
    "               in sorted order; hidden files and folders (names starting with \".\", such as\n"
    "               \".git\") and the archive being written are left out\n"
    "      FILE     one file, named by its path as given (it must stay inside the current folder\n"
    "               or DIR: no leading \"/\", no \"..\")\n"
    "      @LIST    a text file naming one file per line; blank lines and lines starting with \"#\"\n"
    "               are skipped\n"
    "      -o ARCHIVE  the archive to write (the engine mounts files ending in \".lumarch\")\n"
    "      -C DIR   read files and lists relative to DIR; member names stay as given\n"
    "      -z       compress every member        -s   store every member uncompressed\n"
    "               (default: compress a member when that makes it smaller)\n"
    "      -0..-9   zlib compression level (default 9)\n"
    "      A file above 64 MiB (67108864 bytes) is refused: the engine does not read larger members.\n"
    "\n"
    "  lumpack list ARCHIVE\n"
    "      Lists the members as the engine reads them: size, stored bytes, stored or compressed,\n"
    "      and whether the member loads (a good checksum, at most 64 MiB unpacked). Exit status 1\n"
    "      when any does not.\n"
    "\n"
    "  lumpack extract ARCHIVE [DIR]\n"
    "      Writes every member below DIR (default: the current folder), creating folders as\n"
    "      needed and replacing existing files. Names the engine would refuse (a leading \"/\",\n"
    "      \"..\", \":\") are not written, symbolic links are not followed, and nothing is written\n"
    "      outside DIR. Exit status 1 when any member was left out.\n"
    "\n"
    "  lumpack --help\n"
    "      This text.\n";

// Changing the engine's limit breaks the build until this text is updated.
static_assert(VFILE_MEMBER_LIMIT == 64u << 20, "the help text names the member limit");

// In Auto mode each member is compressed only when that makes it smaller.
enum class Mode { Auto, Compress, Store };

void complain(const std::string& text) { std::fprintf(stderr, "lumpack: %s\n", text.c_str()); }

// Usage mistakes exit with 2, and failed work with 1.
int usageError(const std::string& text) {
  complain(text + " (lumpack --help explains the options)");
  return 2;
}

// Collects members in the order they are added. mode and level are read by addFile for each
// member, so they must be set before any input is added. output is used to leave the archive
// itself out.
struct Packer {
  LumpackArchive archive;
  Mode mode = Mode::Auto;
  int level = 9;
  fs::path output;

  bool addFile(const fs::path& source, const std::string& name);
  bool addFolder(const fs::path& folder, const std::string& shown);
  bool addList(const fs::path& base, const std::string& listPath);
};

bool Packer::addFile(const fs::path& source, const std::string& name) {
  // Missing comes first: "/no/such/folder" is a mistyped path, not a member name to correct.
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link is not reported here; its read fails
  // later.
  if (fs::symlink_status(source, ec).type() == fs::file_type::not_found) {
    const std::string path = source.lexically_normal().string();
    // The path is shown only when it differs from the name. With -C assets and the name "a.png",
    // it adds "looked for 'assets/a.png'".
    complain("'" + name + "' does not exist" + (path == fs::path(name).lexically_normal().string() ? "" : " (looked for '" + path + "')"));
    return false;
  }
  // This is the engine's own name check, the same one lumpackExtract applies.
  if (!vfileIsPlainName(name)) {
    complain("'" + name + "' cannot be a member name: names are paths inside the archive (no leading '/', no '..', " +
             "no ':'); use -C to read files from another folder");
    return false;
  }
  if (name.size() > VFILE_MAX_NAME) {
    // Only the first 40 bytes of the name are shown.
    complain("'" + name.substr(0, 40) + "...' is too long a name: at most " + std::to_string(VFILE_MAX_NAME) + " bytes");
    return false;
  }
  if (fs::is_directory(source, ec)) {
    complain("'" + name + "' is a folder: pack a folder on its own (lumpack -o ARCHIVE.lumarch " + name +
             "), or name its files");
    return false;
  }
  // equivalent is tried only when the output exists.
  if (fs::exists(output, ec) && fs::equivalent(source, output, ec)) {
    complain("'" + name + "' is the archive being written: leave it out");
    return false;
  }
  // The engine refuses members above its limit, so such a file is not even read.
  auto tooLarge = [&](uint64_t bytes) {
    if (bytes <= VFILE_MEMBER_LIMIT) return false;
    complain("'" + source.lexically_normal().string() + "' is too large for an archive member: " +
             std::to_string(bytes) + " bytes, the engine reads at most " + std::to_string(VFILE_MEMBER_LIMIT));
    return true;
  };
  const uintmax_t onDisk = fs::file_size(source, ec);
  // The size on disk is checked before reading, so an oversized file is never loaded. When the
  // size cannot be taken, the file is read and then checked by its length.
  if (!ec && tooLarge(onDisk)) return false;
  LumpackMember m;
  m.name = name;
  m.level = level;
  if (!lumpackReadFile(source.string(), m.data)) {
    complain("cannot read '" + source.lexically_normal().string() + "': " + std::strerror(errno));
    return false;
  }
  // The length actually read is checked again, because it can differ from the size seen before.
  if (tooLarge(m.data.size())) return false;
  if (mode == Mode::Auto) {
    // compress is set first so that lumpackStoredBytes tries compression. Scrambling keeps the
    // length, so comparing the stored length with the raw length compares compressed with raw. A
    // 100-byte file that compresses to 108 bytes is stored.
    m.compress = true;
    m.compress = lumpackStoredBytes(m).size() < m.data.size();
  } else {
    m.compress = mode == Mode::Compress;
  }
  archive.members.push_back(std::move(m));
  return true;
}

bool Packer::addFolder(const fs::path& folder, const std::string& shown) {
  size_t hiddenCount = 0;
  std::vector<std::string> names;
  try {
    // Any filesystem_error from the walk is reported as an unreadable folder.
    names = lumpackFolderFiles(folder, output, &hiddenCount);
  } catch (const fs::filesystem_error& e) {
    complain("cannot read the folder '" + shown + "': " + e.code().message());
    return false;
  }
  if (names.empty()) {
    if (hiddenCount)
      complain("'" + shown + "' holds only hidden entries (names starting with '.'), which are not packed: nothing to pack");
    else
      complain("empty folder '" + shown + "': nothing to pack");
    return false;
  }
  for (const std::string& name : names)
    if (!addFile(folder / name, name)) return false;
  // The hidden count is reported only after every file was added.
  if (hiddenCount) std::printf("lumpack: left out %s (names starting with '.')\n", lumpackCount(hiddenCount, "hidden entry", "hidden entries").c_str());
  return true;
}

bool Packer::addList(const fs::path& base, const std::string& listPath) {
  // The list is read relative to base, and each line is both a path under base and the member name
  // as written.
  std::ifstream in(base / listPath);
  if (!in) {
    complain("cannot read the list '" + listPath + "': " + std::strerror(errno));
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    // A trailing carriage return from a CRLF list is removed. Other whitespace stays, so "  #x" is
    // a file name, not a comment.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (!addFile(base / line, line)) return false;
  }
  return true;
}

// Options may appear anywhere among the inputs. The last -z or -s wins, a lone digit sets the
// level, and -o and -C take the next argument.
int pack(int argc, char** argv) {
  Packer packer;
  fs::path base = ".";
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-z") packer.mode = Mode::Compress;
    else if (a == "-s") packer.mode = Mode::Store;
    else if (a.size() == 2 && a[0] == '-' && a[1] >= '0' && a[1] <= '9') packer.level = a[1] - '0';
    else if (a == "-o" || a == "-C") {
      if (i + 1 >= argc) return usageError(a + " needs a value");
      (a == "-o" ? packer.output : base) = argv[++i];
    } else if (!a.empty() && a[0] == '-') return usageError("unknown option '" + a + "'");
    else inputs.push_back(a);
  }
  // Both checks run after the whole command line is read.
  if (packer.output.empty()) return usageError("no archive to write: name it with -o ARCHIVE.lumarch");
  if (inputs.empty()) return usageError("nothing to pack: name a folder, files or @lists after the options");
  const std::string output = packer.output.string();
  // Only a note: the archive is still written under the given name.
  if (!output.ends_with(".lumarch"))
    std::printf("lumpack: note: the engine mounts only archives whose names end in \".lumarch\"\n");

  bool ok = true;
  std::error_code ec;
  // Folder mode applies only to a single input that is a folder. Among several inputs a folder is
  // refused by addFile, and @ always means a list.
  if (inputs.size() == 1 && inputs[0][0] != '@' && fs::is_directory(base / inputs[0], ec)) {
    ok = packer.addFolder(base / inputs[0], inputs[0]);
  } else {
    for (const std::string& input : inputs) {
      ok = input[0] == '@' ? packer.addList(base, input.substr(1)) : packer.addFile(base / input, input);
      if (!ok) break;
    }
    // Only reachable when every input was a list that named nothing, since any other failure has
    // already set ok to false.
    if (ok && packer.archive.members.empty()) {
      complain("the lists name no files: nothing to pack");
      ok = false;
    }
  }
  if (!ok) return 1;
  const size_t count = packer.archive.members.size();
  // The file count is checked once all inputs are collected, before the image is built.
  if (count > VFILE_MAX_FILES) {
    complain("an archive holds at most " + std::to_string(VFILE_MAX_FILES) + " files, not " + std::to_string(count) +
             ": split the content into several archives");
    return 1;
  }
  LumpackBytes image = lumpackBuild(packer.archive);
  // The index offsets and lengths are 32-bit, so an image above 4 GiB is refused.
  if (image.size() > 0xFFFFFFFFu) {
    complain("the archive would exceed 4 GiB: split the content into several archives");
    return 1;
  }
  std::string error;
  if (!lumpackWriteImage(image, output, &error)) {
    // lumpackWriteImage names only the path, so the reason comes from errno here.
    complain(error + ": " + std::strerror(errno));
    return 1;
  }
  std::printf("lumpack: wrote %s: %s, %s\n", output.c_str(), lumpackCount(count, "file", "files").c_str(),
              lumpackCount(image.size(), "byte", "bytes").c_str());
  return 0;
}

// Exits with 1 when any member fails to load or the reader reported anything at all.
int list(const std::string& path) {
  const LumpackListing listing = lumpackList(path);
  if (!listing.valid) {
    complain("'" + path + "' cannot be read as an archive" + (listing.messages.empty() ? "" : ": " + listing.messages.back()));
    return 1;
  }
  std::printf("%10s %10s  %-10s  %-8s  %s\n", "size", "stored", "storage", "checksum", "name");
  size_t bad = 0;
  uint64_t total = 0;
  for (const LumpackEntry& e : listing.entries) {
    std::printf("%10u %10u  %-10s  %-8s  %s\n", e.size, e.storedLength, e.compressed ? "compressed" : "stored",
                e.checksumOk ? "ok" : "BAD", e.name.c_str());
    bad += e.checksumOk ? 0 : 1;
    total += e.size;
  }
  // total is the sum of the unpacked sizes of all members listed.
  std::printf("%s, %s unpacked", lumpackCount(listing.entries.size(), "member", "members").c_str(),
              lumpackCount(total, "byte", "bytes").c_str());
  if (bad) std::printf(", %s failing", lumpackCount(bad, "member", "members").c_str());
  std::printf("\n");
  // What the reader said about dropped entries and failed members.
  for (const std::string& m : listing.messages) complain("reader: " + m);
  // Reader messages alone also give status 1, even when every listed member loads.
  return bad || !listing.messages.empty() ? 1 : 0;
}

int extract(const std::string& path, const std::string& dir) {
  const LumpackExtractReport report = lumpackExtract(path, dir);
  if (!report.valid) {
    // For an unreadable archive, the problems are the reader's messages, and the last one is
    // shown.
    complain("'" + path + "' cannot be read as an archive" + (report.problems.empty() ? "" : ": " + report.problems.back()));
    return 1;
  }
  for (const std::string& p : report.problems) complain(p);
  std::printf("lumpack: extracted %s to %s", lumpackCount(report.written.size(), "file", "files").c_str(), dir.c_str());
  if (!report.problems.empty()) std::printf(", left out %s", lumpackCount(report.problems.size(), "member", "members").c_str());
  std::printf("\n");
  // Any member left out gives status 1, even when others were written.
  return report.problems.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // argv[1] is read only when it exists.
  const std::string first = argc > 1 ? argv[1] : "";
  if (argc == 1) return usageError("nothing to do");
  if (first == "--help" || first == "-h") {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (first == "list") {
    if (argc != 3) return usageError("list takes one archive: lumpack list ARCHIVE");
    return list(argv[2]);
  }
  if (first == "extract") {
    if (argc != 3 && argc != 4) return usageError("extract takes an archive and a folder: lumpack extract ARCHIVE [DIR]");
    return extract(argv[2], argc == 4 ? argv[3] : ".");
  }
  // Everything else, options included, is a pack command, which parses argv from the first
  // argument again.
  return pack(argc, argv);
}
