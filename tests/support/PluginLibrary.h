// A plug-in library as a player loads it (dlopen, symbols by name, dlclose), and a fresh data
// folder for it: XDG_DATA_HOME points at an empty folder of the test's own while the scope lives,
// so the plug-in's base folder ("Vireluma" inside it) starts without settings, log or archives.
#pragma once
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class PluginLibrary {
public:
  explicit PluginLibrary(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
  ~PluginLibrary() {
    if (handle) dlclose(handle);
  }
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  template <class Fn>
  Fn symbol(const char* name) const {
    return handle ? reinterpret_cast<Fn>(dlsym(handle, name)) : nullptr;
  }
  static std::string error() {
    const char* text = dlerror();
    return text ? text : "";
  }

  void* handle;
};

class DataFolderScope {
public:
  explicit DataFolderScope(const std::string& name) : root(std::filesystem::absolute(name)) {
    const char* old = std::getenv("XDG_DATA_HOME");
    hadOld_ = old != nullptr;
    if (old) old_ = old;
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root / "Vireluma");
    setenv("XDG_DATA_HOME", root.c_str(), 1);
  }
  ~DataFolderScope() {
    if (hadOld_) setenv("XDG_DATA_HOME", old_.c_str(), 1);
    else unsetenv("XDG_DATA_HOME");
  }
  DataFolderScope(const DataFolderScope&) = delete;
  DataFolderScope& operator=(const DataFolderScope&) = delete;

  // The plug-in's base folder.
  std::filesystem::path base() const { return root / "Vireluma"; }

  std::filesystem::path root;

private:
  bool hadOld_ = false;
  std::string old_;
};
