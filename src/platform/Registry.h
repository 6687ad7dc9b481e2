// Our registry: the two trees a component server registers itself in (HKEY_CLASSES_ROOT and
// HKEY_LOCAL_MACHINE), keys holding named text values ("" is a key's default value), kept in one
// file ("registry.txt" in the user's data folder, or where a test puts it). Every change reads the
// file, changes the tree and writes it back whole through file replacement, so a failed write
// leaves the previous registry; a file that exists but cannot be read (no permission, a pipe of its
// name) is never written over: changes fail. Key names compare without regard to ASCII case, as
// the host's do.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <vector>

enum class HKEY { CLASSES_ROOT = 0, LOCAL_MACHINE = 1 };
inline constexpr HKEY HKEY_CLASSES_ROOT = HKEY::CLASSES_ROOT;
inline constexpr HKEY HKEY_LOCAL_MACHINE = HKEY::LOCAL_MACHINE;

// Paths are key names separated by "\".
// Creates the key and every missing key above it.
bool regCreateKey(HKEY root, const std::string& path);
// Sets a value (creating the key); `name` "" is the default value.
bool regSetValue(HKEY root, const std::string& path, const std::string& name, const std::string& value);
// Removes a key with everything below it; true when it is gone afterwards.
bool regDeleteTree(HKEY root, const std::string& path);
bool regKeyExists(HKEY root, const std::string& path);
std::optional<std::string> regGetValue(HKEY root, const std::string& path, const std::string& name);
// The names of the keys directly below a key, sorted.
std::vector<std::string> regSubKeys(HKEY root, const std::string& path);

// The registry file.
std::string regFilePath();
// Test-only: keeps the registry in `path` ("" restores the data folder's file).
void regSetFileForTests(const std::string& path);
