// The update client: a state machine advanced once per frame over the non-blocking HTTP client. A
// run posts a description of the installation (program, graphics driver, archives of the base
// folder, scene statistics, recent warnings) to the update server, reads the XML reply, downloads
// the archives that are missing or damaged one at a time, mounts them, queues their scene lists,
// deletes the archives the reply names and calls the script hook "onUpdaterDownloaded".
//
// The server and the network are outside content:
// - the server's host is the setting "updater.host" ("name" or "name:port"), empty by default: with
//   no host the client logs that and does nothing;
// - every name from the reply is a plain archive name in the base folder (one component ending in
//   ".lumarch"); deletions touch only regular files with such names, and each refusal is logged;
// - a download is written (through a temporary file) only when the reply has status 200, arrived
//   whole, and its size, checksum and signature match; otherwise nothing on disk changes;
// - downloaded code is accepted only with an Ed25519 signature by the key in "updater.public_key"
//   (64 hex digits): the reply's <Software><JavaScriptSignature> signs its <JavaScript> text, each
//   <Package><Signature> signs the archive's bytes (128 hex digits each). Without a key, neither
//   runs nor is installed. The script is signed as the XML reader hands it over: entities decoded
//   and, outside CDATA, runs of white space condensed to one blank (servers send it as CDATA).
// - deletions are signed by the same key, with a fixed text in front so that a signature for one
//   purpose is worth nothing for another: <OldPackages><Signature> signs "Vireluma OldPackages\n"
//   and each <OldPackage><File> name followed by "\n"; <Package><ReplacesSignature> signs
//   "Vireluma Replaces\n", the package's File, "\n", its Replaces, "\n". A package's Replaces acts
//   only once its archive is installed: downloaded with a valid signature, or found on disk with
//   bytes that carry one (checked when the Replaces would delete something). Unsigned or wrongly
//   signed deletions are refused with one line each.
// - a download is written under a name only with <Package><FileSignature>, by the same key over
//   "Vireluma File\n", the File, "\n", the package's Signature as lower-case hex, "\n" (checked
//   when the package is read, before anything is fetched), a new name as much as an existing one:
//   a reply brings only the (name, archive) pairs the key holder signed.
// - packages are fetched from the update host only (the host and port of "updater.host"); a Url
//   naming any other, or none, is refused unfetched. A package listed again (the same File) is
//   weighed once; its later entries are ignored with one line for the name.
// - texts of the reply are logged with their control characters escaped.
// - a long reply is worked through at most entriesPerStep entries (packages, old package names,
//   deletions) per frame. docs/updates.md describes the protocol.
//
// No step waits: the HTTP client looks up the host on a worker and sums the download's checksum as
// it arrives; the signature check of a downloaded archive (and of one on disk whose Replaces would
// delete something) and the write of the download run on a thread of their own (CSignatureJob)
// whose end a later step picks up. Everything else runs on the frame thread.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/Http.h"

class CSettings;
class CSignatureJob;
class TiXmlDocument;
class TiXmlElement;

// What the update client needs of the visualiser. Methods other interfaces of the visualiser have
// keep their signatures, so one method serves each.
class IUpdaterHost {
public:
  virtual ~IUpdaterHost() = default;
  // The settings object, or null before it exists.
  virtual CSettings* getSettingsObject() const = 0;
  // Script text: a script error is logged by the script object and gives "" / false.
  virtual std::string evaluateScript(const std::string& code) = 0;
  virtual bool executeScript(const std::string& code) = 0;
  // Adds a message to the on-screen display.
  virtual void logToDisplay(const std::string& text) = 0;
  // "STANDALONE", "WMP", "WINAMP" or "ITUNES" (the scripts' PLUGIN_TYPE).
  virtual std::string getPluginType() const = 0;
  // glGetString of the visualiser's current context; null without one.
  virtual const char* getGLString(unsigned name) = 0;
  // Queues the scene-list files among the names that are not queued yet.
  virtual void queueXMLFiles(const std::vector<std::string>& names) = 0;
  // Unmounts and deletes an archive of the base folder (or deletes it at shutdown when unmounted).
  virtual void deleteArchive(const std::string& name) = 0;
};

enum UpdaterState {
  UPDATER_GET_LIST = 0,       // build and post the update request
  UPDATER_GET_LIST_WAIT = 1,  // until the request is done
  UPDATER_SCAN = 2,           // read the reply (archives on disk are checked a slice per frame)
  UPDATER_GET_FILE = 3,       // start the next download, or install when none is left
  UPDATER_GET_FILE_WAIT = 4,  // until the download is done; check and store it
  UPDATER_INSTALL = 5,        // mount, queue scene lists, delete archives, run the hook
  UPDATER_IDLE = 6,
};

// The name ends with ".lumarch".
bool isArchiveFile(const std::string& name);
// A name the update client may write or delete in the base folder: one path component (no "/",
// "\", ":" or control character, not "." or ".."), something before the ending ".lumarch".
bool isPlainArchiveName(const std::string& name);
// Whether a package's URL is on the update host `host` ("name" or "name:port"): "http://", then
// the same name (letter case aside) and the same port (80 when either gives none), then "/" and a
// path, or nothing.
bool urlOnUpdateHost(const std::string& url, const std::string& host);

// One package of the reply.
class CUpdaterEntry {
public:
  // Reads a "Package" element; false when it is refused or lacks its URL or file.
  bool parse(const TiXmlElement* element);
  // Appends the archives of the base folder this package replaces (never its own file) to the
  // queue; names that may not be deleted are logged and left out.
  void queueReplaced(std::vector<std::string>& queue) const;

  std::string file;  // archive file name in the base folder
  std::string url;
  std::string replaces;  // a file name, or prefix and suffix around one "*"
  uint32_t crc = 0;
  bool hasCrc = false;
  uint32_t size = 0;  // 0: not given
  bool downloaded = false;
  std::string signature;  // hex Ed25519 signature of the archive's bytes; "" when not given
  std::string replacesSignature;  // hex Ed25519 signature of the Replaces instruction
  std::string fileSignature;  // hex Ed25519 signature binding the file name to the archive signature
};

class CUpdater {
public:
  // Caps on what the server may send.
  static constexpr size_t kListBodyCap = size_t(4) << 20;
  static constexpr size_t kHeaderAllowance = 64 << 10;  // a package's headers beyond its Size
  // Bytes of archives already on disk checksummed per frame.
  static constexpr size_t kDefaultHashBytesPerStep = size_t(4) << 20;

  explicit CUpdater(IUpdaterHost* owner);
  ~CUpdater();
  CUpdater(const CUpdater&) = delete;
  CUpdater& operator=(const CUpdater&) = delete;

  // One step of the current state; once per frame.
  void update();
  // Starts an update run when idle; otherwise warns and changes nothing.
  void restart();
  // The first entry not yet downloaded, or null.
  CUpdaterEntry* nextDownload();

  int getState() const { return state; }
  // A signature check or a write runs on its worker: the steps look for its end and do nothing else.
  // For drivers that step the client faster than frames come (tests, the fuzz target).
  bool isWaitingForWorker() const { return store_ != nullptr || hashCheck_ != nullptr; }

  IUpdaterHost* owner;
  CHttp http;
  int state = UPDATER_IDLE;
  std::vector<CUpdaterEntry> entries;
  std::vector<std::string> deletionList;
  bool downloadStarted = false;
  // Entries of the reply (packages, old package names, deletions) handled per frame.
  static constexpr size_t kDefaultEntriesPerStep = 64;
  size_t hashBytesPerStep = kDefaultHashBytesPerStep;
  size_t entriesPerStep = kDefaultEntriesPerStep;

private:
  void stepGetList();
  void stepScan();
  void stepGetFile();
  void stepGetFileWait();
  // Picks up the end of the download's signature check and write; false while it runs.
  bool finishStore();
  void stepInstall();

  std::string buildRequest(CSettings* settings);
  // Reads the key setting; false (with a warning for a malformed one) when there is no usable key.
  bool loadPublicKey(CSettings* settings);
  bool signatureValid(const std::string& signatureHex, const void* data, size_t length) const;
  // One package of the reply; an archive already on disk may need its bytes read first.
  void scanPackage(const TiXmlElement* package);
  // Continues reading the file on disk (then waits for its signature check when one is needed);
  // true once the package is decided.
  bool continueHash(size_t& budget);
  // Decides the package whose file was read, with the outcome of its signature check.
  void decideHashed(bool signatureGood);
  // Decides a package whose file is on disk; `replaced` is what its Replaces deletes once the file
  // is the package (signatureChecked: its bytes were checked against the package's signature).
  void decideExisting(CUpdaterEntry& entry, bool crcMatches, uint32_t crcOnDisk, bool signatureChecked,
                      bool signatureGood, std::vector<std::string> replaced);
  // Whether the package's Replaces is signed by the key; logs why not. It acts only once the
  // package is installed with its own signature valid.
  bool replacesAuthentic(const CUpdaterEntry& entry) const;
  // Whether the old package names are signed by the key; logs why not.
  bool oldPackagesAuthentic() const;
  // Whether a download may be written under the package's name: its FileSignature binds the name
  // to its archive signature. Logs why not.
  bool mayWrite(const CUpdaterEntry& entry) const;
  void queueDownload(CUpdaterEntry entry);
  void finishScan(const TiXmlElement* xml);
  void endScan();
  void dropNextDownload();
  // Deletes the next archive a Replaces named; false when none is waiting.
  bool deleteNextReplaced();
  // Mounts a downloaded package and queues what it replaces.
  void installEntry(const CUpdaterEntry& entry);
  std::string baseDir() const;

  // The reply being scanned and where the scan stands.
  enum ScanPhase { SCAN_PACKAGES, SCAN_READ_OLD, SCAN_CHECK_OLD };
  std::unique_ptr<TiXmlDocument> reply_;
  const TiXmlElement* nextPackage_ = nullptr;
  const TiXmlElement* nextOld_ = nullptr;
  bool scanStarted_ = false;
  ScanPhase scanPhase_ = SCAN_PACKAGES;
  std::vector<std::string> oldNames_;  // File names of the old package list, in order
  // File names of the packages taken so far, and whether a repeat of the name has been logged.
  std::unordered_map<std::string, bool> packageNames_;
  std::string oldSignature_;
  size_t oldChecked_ = 0;
  // The package whose file on disk is being read: its checksum, and its bytes when they are to be
  // checked against the package's signature.
  std::unique_ptr<CUpdaterEntry> hashing_;
  std::FILE* hashFile_ = nullptr;
  uint32_t hashValue_ = 0;
  std::vector<char> hashBuffer_;
  bool hashKeep_ = false;
  std::vector<char> hashBytes_;
  std::vector<std::string> hashReplaced_;  // what its Replaces deletes once its signature holds
  bool hashReadError_ = false;
  std::unique_ptr<CSignatureJob> hashCheck_;  // the check of the bytes read against the signature
  // The downloaded archive's signature check and write, while they run.
  std::unique_ptr<CSignatureJob> store_;
  // Archives named by authentic Replaces, deleted before the reply's next entry is taken.
  std::vector<std::string> replaced_;
  size_t replacedDone_ = 0;
  // Where the installation stands: entries mounted, deletion list names deleted.
  size_t installedEntries_ = 0;
  size_t deletionsDone_ = 0;

  std::string host_;  // the update host of this run, as "updater.host" gives it
  bool haveKey_ = false;
  unsigned char publicKey_[32] = {};
  int installed_ = 0;  // packages installed in this run
};
