// The user's settings: one JavaScript object, the global `settings` of the visualiser's
// interpreter, kept in "settings.js" of the base folder as the script text that rebuilds it.
// Options are addressed by dotted keys ("gl.texture_life"); a missing key is stored with its
// default (as text), so the file lists every option the program has consulted. Besides options it
// carries per-scene usage statistics (`scenes`) and a short list of recent warnings (`messages`).
//
// Saving never loses the settings: the whole text is built first and written through a temporary
// file; a failed write leaves the old file, and is said on standard error and on screen. A text the
// file already holds is not written again. A "settings.js" that is a symbolic link stays one (the
// file it leads to is replaced). A damaged file is reported, its readable part used, and, when it is
// a regular file of the folder itself, kept beside by the first save as "settings.js.damaged", or
// ".damaged.1", ".2", ... when that is taken; a link to a file that does not read as settings is
// neither renamed nor written (the save is refused). A file that cannot be read (no permission, not
// a regular file: a folder, a FIFO, a loop of links) is no damage: the defaults are used and it is
// left alone. The user's own file is never replaced behind his back: a read-only one, or one changed
// on disk since the program read or wrote it, refuses the save, said once.
//
// A script's loadSettings runs the file in a run of its own (its own depth and work budget); a run
// cut for its caller's reason (the frame's time, a stop request, the script memory) keeps the
// settings as they were and marks nothing damaged.
//
// The update client's settings, the whole "updater" group ("updater.host", "updater.public_key",
// "updater.http_timeout", ...), are the user's alone: the getters and every save give what
// settings.js held when it was loaded (or what the program itself set), so a script may read them,
// but its changes are dropped at the save with one warning per key.
//
// Frame thread only; the log hands messages from other threads over in logDrainPending().
#pragma once
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/Script.h"
#include "graphics/glib.h"

class CSettings : public GLSettings {
public:
  // The largest "settings.js" that is read or written: the most the value writer produces. A
  // larger file is damaged (kept beside by the first save, never written over); settings whose
  // text would be larger are not saved.
  static constexpr uint64_t kMaxFileBytes = SCRIPT_STRING_LIMIT;

  CSettings(CScript* script, IScriptHost* vis);
  ~CSettings() override = default;
  CSettings(const CSettings&) = delete;
  CSettings& operator=(const CSettings&) = delete;

  // Replaces the whole object with what directory + "settings.js" sets (empty without a file).
  void load(const std::string& directory);
  // Writes "settings.js" in the virtual file system's base folder (or the folder last loaded from).
  void save();
  // Where load and save find "settings.js".
  std::string baseDirectory() const;
  // The work the last load's run of the file did (a script's loadSettings charges it to its run).
  uint64_t lastLoadWork = 0;

  std::string getString(const std::string& key, const std::string& defaultValue);
  int getInt(const std::string& key, int defaultValue) override;
  double getFloat(const std::string& key, float defaultValue);
  void setInt(const std::string& key, int value) override;
  void setFloat(const std::string& key, float value);
  void setString(const std::string& key, const std::string& text);

  // Once per frame: adds the frame to every scene in the render list.
  void addSceneTimes();
  void clearSceneTimes();
  void clearMessages();
  // Keeps up to ten distinct texts in arrival order. Called by the log's owner; never raises.
  void addMessage(const std::string& text);
  std::string getScenesXML();
  std::string getMessagesXML();

  CScript* script;
  IScriptHost* vis;

private:
  CScriptValue* settingsValue();
  CScriptValue* member(const char* name);
  bool keepDamaged(std::string& error);
  // Says on standard error and on screen that the settings were not saved, once for each kind of
  // reason in a row (`kind`, or the text itself when empty).
  void sayUnsaved(const std::string& why, const std::string& kind = std::string());
  // A save's warning: every time for the program's own saves; logged once and then counted when a
  // script's call saves (a hook saving every frame), keyed by `kind` or by the text itself.
  void warnSave(const std::string& kind, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

  // The user's "updater" group: a copy of what settings.js held (null: no such object), which no
  // script reaches, and the keys whose change by a script was reported since the load.
  static bool isUserKey(const std::string& key);
  void takeUserKeys();
  CScriptValue* userValue(const std::string& key);
  void setUserValue(const std::string& key, const CScriptValue* value);
  void warnUserKeyChanges(const CScriptValue* liveGroup);
  ScriptValueRef userKeysSaved(CScriptValue* live);
  ScriptValueRef userGroup;
  std::unordered_set<std::string> userKeysWarned;

  // What settings.js was when the program last read or wrote it (known: a load has looked): a save
  // that finds another file there (an edit made meanwhile) leaves it as it is.
  struct FileSeen {
    bool known = false;
    bool exists = false;
    uint64_t device = 0, inode = 0, size = 0;
    int64_t modifiedNs = 0, changedNs = 0;
    size_t textHash = 0;
  };
  static FileSeen seeFile(const std::string& path, const std::string& text);
  bool changedSinceSeen(const std::string& path) const;
  FileSeen seen;

  std::string loadedFrom;
  std::string damagedPath;  // a damaged file not yet kept aside
  std::string unreadable;   // why the file could not be read at load: it is never saved over
  std::string unsavedSaid;  // the kind of reason sayUnsaved last gave, until a save succeeds
};
