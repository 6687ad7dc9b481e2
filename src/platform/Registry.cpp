#include "platform/Registry.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/Files.h"
#include "platform/NoDestructor.h"
#include "platform/ReplaceFile.h"

namespace {

struct LessNoCase {
  bool operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
  }
};

struct Key {
  std::map<std::string, std::string> values;  // by exact name
  std::map<std::string, std::unique_ptr<Key>, LessNoCase> keys;
};

std::mutex g_lock;
NoDestructor<std::string> g_testFile;  // test-only

const char* rootName(HKEY root) { return root == HKEY_CLASSES_ROOT ? "HKEY_CLASSES_ROOT" : "HKEY_LOCAL_MACHINE"; }

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c == '\\') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

std::string escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out;
}

std::string unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char n = text[++i];
      out.push_back(n == 't' ? '\t' : n == 'n' ? '\n' : n);
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

struct Tree {
  Key roots[2];
  Key& root(HKEY r) { return roots[static_cast<int>(r)]; }
};

Key* find(Key& from, const std::vector<std::string>& parts, bool create) {
  Key* key = &from;
  for (const std::string& part : parts) {
    auto it = key->keys.find(part);
    if (it == key->keys.end()) {
      if (!create) return nullptr;
      it = key->keys.emplace(part, std::make_unique<Key>()).first;
    }
    key = it->second.get();
  }
  return key;
}

std::vector<std::string> splitFields(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  for (char c : line) {
    if (c == '\t') {
      fields.push_back(unescape(field));
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  fields.push_back(unescape(field));
  return fields;
}

// The registry file, opened for reading without waiting on what is no regular file. False when
// it exists but cannot be read (no permission, a pipe or a folder of its name): a change must then
// not write over it. No file: true, with `file` null.
bool openRegistryFile(FILE*& file) {
  file = sysOpenForReading(regFilePath());
  return file || errno == ENOENT;
}

// File form: a key is a line "K", root name, key names (tab-separated); its values follow as lines
// "V", name, text. Tab, newline and backslash are escaped in every field. Unknown lines are skipped.
// `readable` (when given) is false for a file that exists but cannot be read, or whose read fails
// part-way; the tree is then empty.
Tree load(bool* readable = nullptr) {
  Tree tree;
  FILE* f = nullptr;
  const bool opened = openRegistryFile(f);
  if (readable) *readable = opened;
  if (!f) return tree;
  Key* current = nullptr;
  std::string line;
  auto takeLine = [&] {
    std::vector<std::string> fields = splitFields(line);
    line.clear();
    if (fields[0] == "K" && fields.size() >= 2) {
      current = nullptr;
      for (HKEY r : {HKEY_CLASSES_ROOT, HKEY_LOCAL_MACHINE})
        if (fields[1] == rootName(r))
          current = find(tree.root(r), std::vector<std::string>(fields.begin() + 2, fields.end()), true);
    } else if (fields[0] == "V" && fields.size() == 3 && current) {
      current->values[fields[1]] = fields[2];
    }
  };
  for (int c; (c = std::fgetc(f)) != EOF;) {
    if (c == '\n') takeLine();
    else line.push_back(static_cast<char>(c));
  }
  // A read that failed part-way leaves part of the tree: as unreadable as a file that never opened.
  const bool failed = std::ferror(f);
  std::fclose(f);
  if (failed) {
    if (readable) *readable = false;
    return Tree();
  }
  if (!line.empty()) takeLine();
  return tree;
}

void write(const Key& key, const std::string& path, std::string& out) {
  out += "K\t" + path + "\n";
  for (const auto& [name, value] : key.values) out += "V\t" + escape(name) + "\t" + escape(value) + "\n";
  for (const auto& [name, sub] : key.keys) write(*sub, path + "\t" + escape(name), out);
}

bool save(Tree& tree) {
  std::string out;
  for (HKEY r : {HKEY_CLASSES_ROOT, HKEY_LOCAL_MACHINE})
    for (const auto& [name, sub] : tree.root(r).keys) write(*sub, std::string(rootName(r)) + "\t" + escape(name), out);
  const std::string path = regFilePath();
  // The missing folders one by one, outermost first: each made by root in a user's folder is the
  // user's (sysMakeDirectory), and so is the file then made in the last.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    if (path[slash - 1] != '/') sysMakeDirectory(path.substr(0, slash));
  return sysReplaceFile(path, out.data(), out.size());
}

}  // namespace

std::string regFilePath() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_testFile->empty() ? sysUserDataFolder() + "registry.txt" : *g_testFile;
}

void regSetFileForTests(const std::string& path) {
  std::lock_guard<std::mutex> hold(g_lock);
  *g_testFile = path;
}

bool regCreateKey(HKEY root, const std::string& path) {
  bool readable = false;
  Tree tree = load(&readable);
  if (!readable) return false;  // never written over
  find(tree.root(root), splitPath(path), true);
  return save(tree);
}

bool regSetValue(HKEY root, const std::string& path, const std::string& name, const std::string& value) {
  bool readable = false;
  Tree tree = load(&readable);
  if (!readable) return false;  // never written over
  find(tree.root(root), splitPath(path), true)->values[name] = value;
  return save(tree);
}

bool regDeleteTree(HKEY root, const std::string& path) {
  std::vector<std::string> parts = splitPath(path);
  if (parts.empty()) return false;  // a root stays
  bool readable = false;
  Tree tree = load(&readable);
  if (!readable) return false;
  const std::string last = parts.back();
  parts.pop_back();
  Key* parent = find(tree.root(root), parts, false);
  if (!parent || parent->keys.erase(last) == 0) return true;
  return save(tree);
}

bool regKeyExists(HKEY root, const std::string& path) {
  Tree tree = load();
  return find(tree.root(root), splitPath(path), false) != nullptr;
}

std::optional<std::string> regGetValue(HKEY root, const std::string& path, const std::string& name) {
  Tree tree = load();
  Key* key = find(tree.root(root), splitPath(path), false);
  if (!key) return std::nullopt;
  auto it = key->values.find(name);
  if (it == key->values.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> regSubKeys(HKEY root, const std::string& path) {
  Tree tree = load();
  std::vector<std::string> names;
  if (Key* key = find(tree.root(root), splitPath(path), false))
    for (const auto& [name, sub] : key->keys) names.push_back(name);
  return names;
}
