#include "core/Updater.h"

#include <sodium.h>
#include <tinyxml.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/Settings.h"
#include "core/Version.h"
#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "foundation/fileSystem.h"
#include "graphics/OSD.h"
#include "platform/CRuntime.h"
#include "platform/Files.h"
#include "platform/ReplaceFile.h"

namespace {

constexpr const char* kArchiveEnding = ".lumarch";
constexpr const char* kHostKey = "updater.host";
constexpr const char* kPublicKeyKey = "updater.public_key";
constexpr const char* kDownloadedHook = "if (onUpdaterDownloaded!=undefined) onUpdaterDownloaded();";
// What the deletion signatures cover starts with these, so that no signature made for one purpose
// (an archive, a script, the other kind of deletion) verifies for another.
constexpr const char* kOldPackagesSigned = "Vireluma OldPackages\n";
constexpr const char* kReplacesSigned = "Vireluma Replaces\n";
// A FileSignature binds a file name to an archive signature, so that a download writes over a file
// of the base folder only under a name the key gave that archive.
constexpr const char* kFileSigned = "Vireluma File\n";
// What every content archive starts with: an archive's signature is not a script's either.
constexpr const char* kArchiveMagic = "KWZ7";
constexpr size_t kHashReadSize = 64 << 10;
constexpr int64_t kMinTimeoutMs = 1000;
// Update lists nest four elements deep; anything far deeper is refused before it is parsed.
constexpr int kListMaxDepth = 64;

// glGetString names.
constexpr unsigned kGlVendor = 0x1F00, kGlRenderer = 0x1F01, kGlVersion = 0x1F02, kGlExtensions = 0x1F03;

// Whether the reply's script starts like a text the key signs for another purpose: a deletion or
// file-name text (each starts with its prefix) or an archive (its magic). Such a text with its
// signature, replayed as the script, would verify.
bool signedForAnotherPurpose(const char* code) {
  for (const char* prefix : {kOldPackagesSigned, kReplacesSigned, kFileSigned, kArchiveMagic})
    if (std::strncmp(code, prefix, std::strlen(prefix)) == 0) return true;
  return false;
}

// A version the notice may name: digits and dots, starting with a digit, at most 16 characters.
bool readsAsVersion(const char* text) {
  const size_t length = std::strlen(text);
  return length > 0 && length <= 16 && std::isdigit(static_cast<unsigned char>(text[0])) &&
         std::strspn(text, "0123456789.") == length;
}

// The text of the first child element of that name; null when it is missing or has no text.
const char* textOf(const TiXmlElement* parent, const char* name) {
  const TiXmlElement* child = parent ? parent->FirstChildElement(name) : nullptr;
  return child ? child->GetText() : nullptr;
}

std::string textOr(const TiXmlElement* parent, const char* name, const char* fallback) {
  const char* text = textOf(parent, name);
  return text ? text : fallback;
}

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\r\n";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Exactly `length` bytes from hex digits (blanks around them allowed).
bool fromHex(const std::string& text, unsigned char* out, size_t length) {
  std::string hex = trimmed(text);
  if (hex.size() != 2 * length) return false;
  size_t written = 0;
  const char* end = nullptr;
  return sodium_hex2bin(out, length, hex.c_str(), hex.size(), nullptr, &written, &end) == 0 && written == length &&
         end == hex.c_str() + hex.size();
}

// Whether the reply may have this entry of the base folder deleted: a plain archive name of a
// regular file (not a link, folder or device). Each refusal is logged; a name that is not there is
// simply nothing to delete.
bool deletionAllowed(const std::string& base, const std::string& name) {
  if (!isPlainArchiveName(name)) {
    logPrint(LOG_WARN, "CUpdater: Update file instructed us to delete non-lumarch file '%s'\n",
             escapeControlCharacters(name).c_str());
    return false;
  }
  const EntryKind kind = sysEntryKind(base + name);
  if (kind == EntryKind::Other)
    logPrint(LOG_WARN, "CUpdater: Update file instructed us to delete '%s', which is not a regular file\n",
             escapeControlCharacters(name).c_str());
  return kind == EntryKind::RegularFile;
}

}  // namespace

// Checks bytes against an Ed25519 signature and, when it holds and a path is given, writes them
// into place (through a temporary file), on a thread of its own: for a 64 MB archive the check
// alone hashes for about 0.2 s, which no frame should wait for. The job owns everything the thread
// touches; the frame thread polls result() and the destructor waits for the end (a bounded amount
// of work, never the network).
class CSignatureJob {
public:
  enum Result { RUNNING, VALID, INVALID, WRITE_FAILED };

  CSignatureJob(std::vector<char> bytes, const unsigned char (&signature)[crypto_sign_BYTES],
                const unsigned char (&key)[crypto_sign_PUBLICKEYBYTES], std::string path)
      : bytes_(std::move(bytes)), path_(std::move(path)) {
    std::memcpy(signature_, signature, sizeof signature_);
    std::memcpy(key_, key, sizeof key_);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      run();  // no thread to be had: the work is done here, as before
    }
  }
  ~CSignatureJob() {
    if (thread_.joinable()) thread_.join();
  }
  CSignatureJob(const CSignatureJob&) = delete;
  CSignatureJob& operator=(const CSignatureJob&) = delete;

  Result result() const { return result_.load(std::memory_order_acquire); }
  // The system's reason for WRITE_FAILED; read only once result() is no longer RUNNING.
  const std::string& writeError() const { return writeError_; }

private:
  void run() {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes_.data());
    Result r = crypto_sign_verify_detached(signature_, data, bytes_.size(), key_) == 0 ? VALID : INVALID;
    if (r == VALID && !path_.empty() && !sysReplaceFile(path_, bytes_.data(), bytes_.size(), &writeError_))
      r = WRITE_FAILED;
    std::vector<char>().swap(bytes_);  // given back as soon as it has served
    result_.store(r, std::memory_order_release);
  }

  std::vector<char> bytes_;
  unsigned char signature_[crypto_sign_BYTES];
  unsigned char key_[crypto_sign_PUBLICKEYBYTES];
  std::string path_;
  std::string writeError_;
  std::atomic<Result> result_{RUNNING};
  std::thread thread_;
};

bool isArchiveFile(const std::string& name) { return strEndsWith(name, kArchiveEnding); }

bool isPlainArchiveName(const std::string& name) {
  if (name.size() <= std::strlen(kArchiveEnding) || !isArchiveFile(name)) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  return true;
}

bool urlOnUpdateHost(const std::string& url, const std::string& host) {
  // The URL is split as the HTTP client splits it: the host part ends at the first "/".
  static constexpr std::string_view kScheme = "http://";
  if (url.compare(0, kScheme.size(), kScheme) != 0) return false;
  // Blanks and control characters are no part of a URL, and would reach the request line.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return false;
  const size_t slash = url.find('/', kScheme.size());
  const std::string urlHost =
      url.substr(kScheme.size(), slash == std::string::npos ? std::string::npos : slash - kScheme.size());
  std::string urlName, hostName;
  int urlPort = 0, hostPort = 0;
  return CHttp::splitHost(urlHost, CHttp::DEFAULT_PORT, urlName, urlPort) &&
         CHttp::splitHost(host, CHttp::DEFAULT_PORT, hostName, hostPort) && !urlName.empty() &&
         urlPort == hostPort && strToLower(urlName) == strToLower(hostName);
}

bool CUpdaterEntry::parse(const TiXmlElement* element) {
  url = textOr(element, "Url", "");
  if (const char* name = textOf(element, "File")) {
    file = name;
    const std::string logged = escapeControlCharacters(file);
    logPrint(LOG_INFO, "Package %s\n", logged.c_str());
    if (!isPlainArchiveName(file)) {
      logPrint(LOG_SEVERE, "Update file instructed us to download non-archive file '%s'\n", logged.c_str());
      return false;
    }
  }
  bool refused = false;
  const char* version = textOf(element, "Version");
  if (version && versionIsNewer(kVisVersion, version)) {
    logPrint(LOG_INFO, "Version %s too high\n", escapeControlCharacters(version).c_str());
    refused = true;
  }
  replaces = textOr(element, "Replaces", "");
  if (const char* text = textOf(element, "Size")) size = crtStrtoul(text, nullptr, 0);
  if (const char* text = textOf(element, "CRC")) {
    hasCrc = true;
    crc = crtStrtoul(text, nullptr, 0);
  }
  signature = textOr(element, "Signature", "");
  replacesSignature = textOr(element, "ReplacesSignature", "");
  fileSignature = textOr(element, "FileSignature", "");
  return !url.empty() && !file.empty() && !refused;
}

void CUpdaterEntry::queueReplaced(std::vector<std::string>& queue) const {
  if (replaces.empty()) return;
  size_t star = replaces.find('*');
  std::string prefix = star == std::string::npos ? replaces : replaces.substr(0, star);
  std::string suffix = star == std::string::npos ? std::string() : replaces.substr(star + 1);
  std::string base = vfileGetFileSystem()->getBaseDir();
  for (const std::string& name : osListDirectory(base)) {
    // The prefix and the suffix cover separate characters of the name.
    bool match = star == std::string::npos ? name == replaces
                                           : name.size() >= prefix.size() + suffix.size() &&
                                                 strStartsWith(name, prefix) && strEndsWith(name, suffix);
    if (!match || name == file || name == "." || name == "..") continue;
    if (deletionAllowed(base, name)) queue.push_back(name);
  }
}

CUpdater::CUpdater(IUpdaterHost* visualiser) : owner(visualiser), http(logCallback) {
  if (sodium_init() < 0) logPrint(LOG_WARN, "CUpdater: the signature library did not start\n");
}

// A signature check or write still running is waited for (it ends on its own, in well under a second).
CUpdater::~CUpdater() {
  if (hashFile_) std::fclose(hashFile_);
}

std::string CUpdater::baseDir() const { return vfileGetFileSystem()->getBaseDir(); }

void CUpdater::restart() {
  if (state == UPDATER_IDLE) {
    state = UPDATER_GET_LIST;
    logPrint(LOG_INFO, "CUpdater: Restarted.\n");
  } else {
    logPrint(LOG_WARN, "CUpdater: Restart requested but not finished yet. Waiting...\n");
  }
}

CUpdaterEntry* CUpdater::nextDownload() {
  for (CUpdaterEntry& e : entries)
    if (!e.downloaded) return &e;
  return nullptr;
}

void CUpdater::dropNextDownload() {
  auto it = std::find_if(entries.begin(), entries.end(), [](const CUpdaterEntry& e) { return !e.downloaded; });
  if (it != entries.end()) entries.erase(it);
}

void CUpdater::update() {
  http.update();
  switch (state) {
    case UPDATER_GET_LIST: stepGetList(); break;
    case UPDATER_GET_LIST_WAIT:
      if (http.isDone()) state = UPDATER_SCAN;
      break;
    case UPDATER_SCAN: stepScan(); break;
    case UPDATER_GET_FILE: stepGetFile(); break;
    case UPDATER_GET_FILE_WAIT: stepGetFileWait(); break;
    case UPDATER_INSTALL: stepInstall(); break;
    default: break;
  }
}

bool CUpdater::loadPublicKey(CSettings* settings) {
  std::string text = trimmed(settings->getString(kPublicKeyKey, ""));
  if (text.empty()) return false;
  if (!fromHex(text, publicKey_, crypto_sign_PUBLICKEYBYTES)) {
    logPrint(LOG_WARN, "CUpdater: %s is not %d hexadecimal digits; nothing downloaded is trusted\n", kPublicKeyKey,
             2 * static_cast<int>(crypto_sign_PUBLICKEYBYTES));
    return false;
  }
  return true;
}

bool CUpdater::signatureValid(const std::string& signatureHex, const void* data, size_t length) const {
  unsigned char signature[crypto_sign_BYTES];
  if (!haveKey_ || !fromHex(signatureHex, signature, sizeof signature)) return false;
  return crypto_sign_verify_detached(signature, static_cast<const unsigned char*>(data), length, publicKey_) == 0;
}

std::string CUpdater::buildRequest(CSettings* settings) {
  std::string xml = "<xml>";
  xml += std::string("<Version>") + kVisVersion + "</Version>";
  xml += std::string("<OS>") + kVisOsName + "</OS>";
  xml += "<JavaScript>" + strEscapeXml(owner->evaluateScript("getUpdaterInfo()")) + "</JavaScript>";
  xml += "<Plugin>" + strEscapeXml(owner->getPluginType()) + "</Plugin>";
  xml += "<Hardware>";
  static const struct {
    const char* tag;
    unsigned name;
  } kStrings[] = {{"Vendor", kGlVendor}, {"Renderer", kGlRenderer}, {"Version", kGlVersion}, {"Extensions", kGlExtensions}};
  for (const auto& s : kStrings) {
    const char* text = owner->getGLString(s.name);
    xml += std::string("    <") + s.tag + ">" + strEscapeXml(text ? text : "") + "</" + s.tag + ">";
  }
  xml += "</Hardware>";
  xml += "<Lumarchs>";
  std::string base = baseDir();
  for (const std::string& name : osListDirectory(base))
    if (isArchiveFile(name))
      xml += "<Lumarch size=\"" + std::to_string(osFileSize(base + name)) + "\">" + strEscapeXml(name) + "</Lumarch>";
  xml += "</Lumarchs>";
  xml += settings->getScenesXML();
  xml += settings->getMessagesXML();
  return xml + "</xml>";
}

void CUpdater::stepGetList() {
  CSettings* settings = owner->getSettingsObject();
  if (!settings) {
    logPrint(LOG_WARN, "CUpdater: No settings yet, nothing to do\n");
    state = UPDATER_IDLE;
    return;
  }
  // Less than a second would end every check before the server could answer: 0 is not "none".
  int64_t timeout = int64_t(settings->getInt("updater.http_timeout", 60)) * 1000;
  http.timeout = static_cast<int>(std::clamp<int64_t>(timeout, kMinTimeoutMs, INT_MAX));
  entries.clear();
  deletionList.clear();
  downloadStarted = false;
  installed_ = 0;
  installedEntries_ = deletionsDone_ = 0;
  replaced_.clear();
  replacedDone_ = 0;

  std::string host = trimmed(settings->getString(kHostKey, ""));
  if (host.empty()) {
    logPrint(LOG_INFO, "CUpdater: No update server is set (%s), nothing to do\n", kHostKey);
    state = UPDATER_IDLE;
    return;
  }
  host_ = host;
  haveKey_ = loadPublicKey(settings);
  std::string request = buildRequest(settings);
  const char* path = settings->getInt("BETA", 0) != 0 ? "updatebeta/update.php" : "update/update.php";
  http.port = CHttp::DEFAULT_PORT;
  http.maxBodySize = kListBodyCap;
  http.post(host, path, "", request);
  // The messages stay in the settings until a reply shows the server has them.
  state = UPDATER_GET_LIST_WAIT;
}

void CUpdater::stepScan() {
  if (!scanStarted_) {
    scanStarted_ = true;
    logPrint(LOG_INFO, "CUpdater: Scanning update list...\n");
    reply_ = std::make_unique<TiXmlDocument>();
    // No line of the client names a row or column: the reader's position tracking is work saved.
    reply_->SetTabSize(0);
    // What no server sends is refused before the reply is parsed, so that parsing takes bounded
    // time and memory: nesting far past the list's four levels, attributes (only the XML
    // declaration has any), and more elements or nodes than the fullest list the body cap holds,
    // old packages named ".lumarch" with two elements and a text each.
    static constexpr size_t kOldPackageBytes = sizeof("<OldPackage><File>.lumarch</File></OldPackage>") - 1;
    static constexpr XmlLimits kListLimits = {
        .maxDepth = kListMaxDepth,
        .maxNodes = kListBodyCap / kOldPackageBytes * 3,
        .maxElements = kListBodyCap / kOldPackageBytes * 2,
        .maxAttributesPerElement = 0,
        .maxAttributes = 0,
    };
    const std::string text = xmlReaderText(http.getDataString());
    // A reply refused unread, or that does not parse, is as unusable as one without the element.
    const std::string refusal = xmlRefusal(text.c_str(), kListLimits);
    if (refusal.empty())
      reply_->Parse(text.c_str());
    else
      logPrint(LOG_WARN, "CUpdater: The update list %s; not read\n", refusal.c_str());
    const TiXmlElement* xml = reply_->Error() ? nullptr : reply_->FirstChildElement("xml");
    if (!xml) {
      logPrint(LOG_WARN, "CUpdater: No <xml> tag found in update list\n");
      owner->logToDisplay("Unable to connect to server...");
      endScan();
      return;
    }
    const TiXmlElement* packages = xml->FirstChildElement("Packages");
    nextPackage_ = packages ? packages->FirstChildElement("Package") : nullptr;
    const TiXmlElement* old = xml->FirstChildElement("OldPackages");
    nextOld_ = old ? old->FirstChildElement("OldPackage") : nullptr;
    oldSignature_ = textOr(old, "Signature", "");
    scanPhase_ = SCAN_PACKAGES;
  }
  // Archives on disk are read a slice per frame, and at most entriesPerStep entries of the reply
  // (a package, an old package name read or checked, a deletion) are taken per frame.
  const std::string base = baseDir();
  size_t hashBudget = std::max<size_t>(hashBytesPerStep, 1);
  size_t entryBudget = std::max<size_t>(entriesPerStep, 1);
  for (;; --entryBudget) {
    if (hashing_ && !continueHash(hashBudget)) return;
    if (entryBudget == 0) return;
    if (deleteNextReplaced()) continue;
    if (scanPhase_ == SCAN_PACKAGES) {
      if (const TiXmlElement* package = nextPackage_) {
        nextPackage_ = package->NextSiblingElement("Package");
        scanPackage(package);
        continue;
      }
      scanPhase_ = SCAN_READ_OLD;
    }
    if (scanPhase_ == SCAN_READ_OLD) {
      if (const TiXmlElement* old = nextOld_) {
        nextOld_ = old->NextSiblingElement("OldPackage");
        if (const char* name = textOf(old, "File")) oldNames_.push_back(name);
        continue;
      }
      // The list is signed as a whole: no name of it counts before all are read and checked.
      scanPhase_ = SCAN_CHECK_OLD;
      if (!oldPackagesAuthentic()) oldNames_.clear();
    }
    if (oldChecked_ < oldNames_.size()) {
      const std::string& name = oldNames_[oldChecked_++];
      if (deletionAllowed(base, name)) deletionList.push_back(name);
      continue;
    }
    break;
  }
  finishScan(reply_->FirstChildElement("xml"));
}

void CUpdater::scanPackage(const TiXmlElement* package) {
  // A name is weighed once: a package listed again would repeat its checks (and the reading and
  // hashing of its archive on disk) once per entry. One line names it, however often it comes back.
  if (const char* name = textOf(package, "File")) {
    auto taken = packageNames_.find(name);
    if (taken != packageNames_.end()) {
      if (!taken->second)
        logPrint(LOG_WARN, "CUpdater: Package '%s' is listed more than once; its later entries are ignored\n",
                 escapeControlCharacters(name).c_str());
      taken->second = true;
      return;
    }
  }
  CUpdaterEntry entry;
  if (!entry.parse(package)) return;  // refused for itself: a later entry may still take the name
  packageNames_.emplace(entry.file, false);
  std::string path = baseDir() + entry.file;
  if (!osFileExists(path)) {
    queueDownload(std::move(entry));
    return;
  }
  int onDisk = osFileSize(path);
  if (entry.size != 0 && static_cast<uint32_t>(onDisk) != entry.size) {
    logPrint(LOG_SEVERE, "CUpdater: Package '%s' already exists but is the wrong size (%d vs %d)\n",
             escapeControlCharacters(entry.file).c_str(), onDisk, static_cast<int>(entry.size));
    queueDownload(std::move(entry));
    return;
  }
  // When its Replaces would delete something, the archive on disk must be the package: its bytes
  // are kept while they are read, to check its signature on a worker once they are all in (made
  // only when a deletion hangs on it, in practice once per replacement).
  std::vector<std::string> replaced;
  if (replacesAuthentic(entry))
    entry.queueReplaced(replaced);
  else
    entry.replaces.clear();  // refused (and said so) once, not again when a new copy is installed
  const bool checkSignature = !replaced.empty();
  if (!entry.hasCrc && !checkSignature) {
    decideExisting(entry, true, 0, false, false, {});
    return;
  }
  hashFile_ = sysOpenForReading(path);  // a regular file only, never waited on
  if (!hashFile_) {
    decideExisting(entry, !entry.hasCrc, 0, checkSignature, false, {});
    return;
  }
  hashing_ = std::make_unique<CUpdaterEntry>(std::move(entry));
  hashReplaced_ = std::move(replaced);
  hashValue_ = 0;
  hashReadError_ = false;
  hashBuffer_.resize(kHashReadSize);
  // A file larger than any download cannot be the package.
  hashKeep_ = checkSignature && onDisk >= 0 && static_cast<size_t>(onDisk) <= CHttp::DEFAULT_MAX_BODY_SIZE;
  hashBytes_.clear();
  if (hashKeep_) hashBytes_.reserve(static_cast<size_t>(onDisk));
}

bool CUpdater::continueHash(size_t& budget) {
  if (hashCheck_) {  // the bytes are read; their signature check runs on its worker
    const CSignatureJob::Result result = hashCheck_->result();
    if (result == CSignatureJob::RUNNING) return false;
    hashCheck_.reset();
    decideHashed(result == CSignatureJob::VALID);
    return true;
  }
  while (budget > 0) {
    size_t want = std::min(budget, hashBuffer_.size());
    size_t got = std::fread(hashBuffer_.data(), 1, want, hashFile_);
    hashValue_ = crcCalc(hashBuffer_.data(), static_cast<int>(got), hashValue_);
    if (hashKeep_ && hashBytes_.size() + got > CHttp::DEFAULT_MAX_BODY_SIZE) {
      hashKeep_ = false;  // grew while being read
      std::vector<char>().swap(hashBytes_);
    }
    if (hashKeep_) hashBytes_.insert(hashBytes_.end(), hashBuffer_.begin(), hashBuffer_.begin() + got);
    if (got == want) {
      budget -= want;
      continue;
    }
    hashReadError_ = std::ferror(hashFile_) != 0;
    std::fclose(hashFile_);
    hashFile_ = nullptr;
    budget -= std::min(budget, got);
    // The signature over the whole archive (about 0.2 s for 64 MB) is checked on a worker, and only
    // when its answer matters: the bytes are the package's by checksum and a deletion hangs on it.
    unsigned char signature[crypto_sign_BYTES];
    const bool crcMatches = !hashReadError_ && (!hashing_->hasCrc || hashValue_ == hashing_->crc);
    if (!hashReplaced_.empty() && hashKeep_ && crcMatches && haveKey_ &&
        fromHex(hashing_->signature, signature, sizeof signature)) {
      hashCheck_ = std::make_unique<CSignatureJob>(std::move(hashBytes_), signature, publicKey_, std::string());
      hashBytes_.clear();
      return false;
    }
    decideHashed(false);
    return true;
  }
  return false;
}

void CUpdater::decideHashed(bool signatureGood) {
  std::unique_ptr<CUpdaterEntry> entry = std::move(hashing_);
  std::vector<std::string> replaced = std::move(hashReplaced_);
  hashReplaced_.clear();
  std::vector<char>().swap(hashBytes_);
  const bool checkSignature = !replaced.empty();
  decideExisting(*entry, !hashReadError_ && (!entry->hasCrc || hashValue_ == entry->crc), hashValue_, checkSignature,
                 checkSignature && signatureGood, std::move(replaced));
}

void CUpdater::decideExisting(CUpdaterEntry& entry, bool crcMatches, uint32_t crcOnDisk, bool signatureChecked,
                              bool signatureGood, std::vector<std::string> replaced) {
  if (!crcMatches) {
    logPrint(LOG_SEVERE, "CUpdater: Package '%s' already exists but has the wrong CRC (0x%08X vs 0x%08X)\n",
             escapeControlCharacters(entry.file).c_str(), crcOnDisk, entry.crc);
    queueDownload(std::move(entry));
    return;
  }
  if (signatureChecked && !signatureGood) {
    logPrint(LOG_SEVERE, "CUpdater: Package '%s' already exists but does not carry a valid signature\n",
             escapeControlCharacters(entry.file).c_str());
    queueDownload(std::move(entry));
    return;
  }
  logPrint(LOG_INFO, "CUpdater: Package '%s' already exists\n", escapeControlCharacters(entry.file).c_str());
  replaced_.insert(replaced_.end(), replaced.begin(), replaced.end());
}

bool CUpdater::replacesAuthentic(const CUpdaterEntry& entry) const {
  if (entry.replaces.empty()) return false;
  const std::string logged = escapeControlCharacters(entry.file);
  const char* file = logged.c_str();
  if (!haveKey_) {
    logPrint(LOG_SEVERE, "CUpdater: Package '%s' replaces nothing: no public key is set (%s)\n", file, kPublicKeyKey);
    return false;
  }
  // The file is a plain archive name, without line breaks, so the text reads back one way only.
  const std::string text = kReplacesSigned + entry.file + "\n" + entry.replaces + "\n";
  if (!signatureValid(entry.replacesSignature, text.data(), text.size())) {
    logPrint(LOG_SEVERE, "CUpdater: Package '%s' replaces nothing: its ReplacesSignature is missing or not valid\n",
             file);
    return false;
  }
  return true;
}

bool CUpdater::mayWrite(const CUpdaterEntry& entry) const {
  // A new name as much as an existing one: otherwise one signed archive could be written under any
  // number of names. The file is a plain archive name, without line breaks; the archive signature
  // is re-encoded so that the hex case the server sends does not matter.
  unsigned char signature[crypto_sign_BYTES];
  char signatureHex[2 * crypto_sign_BYTES + 1];
  if (fromHex(entry.signature, signature, sizeof signature)) {
    sodium_bin2hex(signatureHex, sizeof signatureHex, signature, sizeof signature);
    const std::string text = kFileSigned + entry.file + "\n" + signatureHex + "\n";
    if (signatureValid(entry.fileSignature, text.data(), text.size())) return true;
  }
  const std::string file = escapeControlCharacters(entry.file);
  if (sysEntryKind(baseDir() + entry.file) == EntryKind::Missing)
    logPrint(LOG_SEVERE, "CUpdater: Package '%s' not downloaded: its FileSignature is missing or not valid\n",
             file.c_str());
  else
    logPrint(LOG_SEVERE,
             "CUpdater: Package '%s' not downloaded: it would replace the file of that name, and its FileSignature "
             "is missing or not valid\n",
             file.c_str());
  return false;
}

bool CUpdater::oldPackagesAuthentic() const {
  if (oldNames_.empty()) return false;
  const int count = static_cast<int>(std::min<size_t>(oldNames_.size(), INT_MAX));
  const std::string logged = escapeControlCharacters(oldNames_.front());
  const char* first = logged.c_str();
  if (!haveKey_) {
    logPrint(LOG_SEVERE, "CUpdater: Old packages not deleted (%d files, the first '%s'): no public key is set (%s)\n",
             count, first, kPublicKeyKey);
    return false;
  }
  // A name with a line break would make the signed text read back as other names: never valid.
  std::string text = kOldPackagesSigned;
  bool separable = true;
  for (const std::string& name : oldNames_) {
    separable = separable && name.find('\n') == std::string::npos;
    text += name;
    text += '\n';
  }
  if (!separable || !signatureValid(oldSignature_, text.data(), text.size())) {
    logPrint(LOG_SEVERE,
             "CUpdater: Old packages not deleted (%d files, the first '%s'): the list's signature is missing or not "
             "valid\n",
             count, first);
    return false;
  }
  return true;
}

bool CUpdater::deleteNextReplaced() {
  if (replacedDone_ >= replaced_.size()) {
    replaced_.clear();
    replacedDone_ = 0;
    return false;
  }
  const std::string& name = replaced_[replacedDone_++];
  if (deletionAllowed(baseDir(), name)) {  // still there, still a plain file
    logPrint(LOG_INFO, "Queueing %s for deletion\n", escapeControlCharacters(name).c_str());
    owner->deleteArchive(name);
  }
  return true;
}

void CUpdater::queueDownload(CUpdaterEntry entry) {
  // Nothing is fetched that could not be installed.
  const std::string file = escapeControlCharacters(entry.file);
  if (!haveKey_) {
    logPrint(LOG_WARN, "CUpdater: Package '%s' not installed: no public key is set (%s)\n", file.c_str(),
             kPublicKeyKey);
    return;
  }
  if (trimmed(entry.signature).empty()) {
    logPrint(LOG_WARN, "CUpdater: Package '%s' not installed: the update list gives no signature for it\n",
             file.c_str());
    return;
  }
  // Nor anything from another host or port: a reply could otherwise make the client post to any
  // machine (and port) it reaches.
  if (!urlOnUpdateHost(entry.url, host_)) {
    logPrint(LOG_SEVERE, "CUpdater: Package '%s' not downloaded: its Url '%s' is not on the update server (%s)\n",
             file.c_str(), escapeControlCharacters(entry.url).c_str(), kHostKey);
    return;
  }
  if (!mayWrite(entry)) return;
  logPrint(LOG_INFO, "CUpdater: Download Package: '%s' '%s'\n", escapeControlCharacters(entry.url).c_str(),
           file.c_str());
  entries.push_back(std::move(entry));
}

void CUpdater::finishScan(const TiXmlElement* xml) {
  if (const TiXmlElement* software = xml->FirstChildElement("Software")) {
    const char* version = textOf(software, "Version");
    if (version && versionIsNewer(kVisVersion, version)) {
      if (!readsAsVersion(version)) {
        logPrint(LOG_WARN, "CUpdater: The update list's software version '%s' is not shown: it does not read as a "
                           "version\n",
                 escapeControlCharacters(version).c_str());
      } else {
        char notice[1024];
        std::snprintf(notice, sizeof notice, "A new version (%s) of %s is available from %s!", version,
                      kVisProductName, kVisWebHost);
        owner->logToDisplay(notice);
      }
    }
    if (const char* code = textOf(software, "JavaScript")) {
      if (!haveKey_)
        logPrint(LOG_WARN, "CUpdater: The update list's script was not run: no public key is set (%s)\n",
                 kPublicKeyKey);
      else if (signedForAnotherPurpose(code))
        logPrint(LOG_SEVERE,
                 "CUpdater: The update list's script was not run: it starts like a text the key signs for another "
                 "purpose\n");
      else if (!signatureValid(textOr(software, "JavaScriptSignature", ""), code, std::strlen(code)))
        logPrint(LOG_SEVERE, "CUpdater: The update list's script was not run: its signature is missing or not valid\n");
      else
        owner->executeScript(code);
    }
  }

  if (const TiXmlElement* messages = xml->FirstChildElement("Messages"))
    for (const TiXmlElement* m = messages->FirstChildElement("Message"); m; m = m->NextSiblingElement("Message"))
      if (const char* text = m->GetText()) owner->logToDisplay(osdLiteralText(text));

  // The server has the statistics and the messages now.
  if (CSettings* settings = owner->getSettingsObject()) {
    settings->clearSceneTimes();
    settings->clearMessages();
  }
  endScan();
}

void CUpdater::endScan() {
  logPrint(LOG_INFO, "CUpdater: Scanning finished.\n");
  http.setReady();
  state = UPDATER_GET_FILE;
  nextPackage_ = nextOld_ = nullptr;
  reply_.reset();
  scanStarted_ = false;
  std::vector<std::string>().swap(oldNames_);
  std::unordered_map<std::string, bool>().swap(packageNames_);
  oldChecked_ = 0;
  oldSignature_.clear();
}

void CUpdater::stepGetFile() {
  CUpdaterEntry* entry = nextDownload();
  if (!entry) {
    state = UPDATER_INSTALL;
    return;
  }
  const std::string file = escapeControlCharacters(entry->file), url = escapeControlCharacters(entry->url);
  logPrint(LOG_INFO, "CUpdater: UPDATER_GET_FILE %s\n", url.c_str());
  logPrint(LOG_OSD, ":Downloading file %s\n", file.c_str());
  downloadStarted = true;
  // The announced size plus its headers, never beyond the client's own cap.
  http.maxBodySize = std::min(size_t(entry->size) + kHeaderAllowance, CHttp::DEFAULT_MAX_BODY_SIZE);
  if (entry->size == 0) http.maxBodySize = CHttp::DEFAULT_MAX_BODY_SIZE;
  http.postUrl(entry->url, "", "");
  if (!http.isBusy()) {
    // The client takes only "http://" URLs; this package ends here, the next one follows.
    logPrint(LOG_WARN, "CUpdater: Package '%s' cannot be fetched from '%s'\n", file.c_str(), url.c_str());
    dropNextDownload();
    return;
  }
  state = UPDATER_GET_FILE_WAIT;
}

void CUpdater::stepGetFileWait() {
  if (store_) {
    finishStore();
    return;
  }
  if (!http.isDone()) return;
  CUpdaterEntry* entry = nextDownload();
  if (!entry) {
    logPrint(LOG_WARN, "CUpdater: UPDATER_GET_FILE_WAIT no entry!!\n");
    return;
  }
  const std::string logged = escapeControlCharacters(entry->file);
  const char* file = logged.c_str();
  bool good = true;
  if (http.getStatusCode() != 200) {
    logPrint(LOG_SEVERE, "CUpdater: Download of archive %s answered with HTTP status %d\n", file, http.getStatusCode());
    good = false;
  }
  if (!http.isComplete()) {
    logPrint(LOG_SEVERE, "CUpdater: Download of archive %s did not arrive whole (%d bytes)\n", file,
             http.getDataSize());
    good = false;
  }
  if (entry->size != 0 && static_cast<uint32_t>(http.getDataSize()) != entry->size) {
    logPrint(LOG_SEVERE, "CUpdater: Downloaded archive %s isn't the right size (%d vs %d)\n", file, http.getDataSize(),
             static_cast<int>(entry->size));
    good = false;
  }
  // The checksum was summed as the bytes arrived: this costs nothing.
  if (entry->hasCrc && http.getDataCrc() != entry->crc) {
    logPrint(LOG_SEVERE, "CUpdater: Downloaded archive %s doesn't have correct CRC (0x%08X vs 0x%08X)\n", file,
             http.getDataCrc(), entry->crc);
    good = false;
  }
  unsigned char signature[crypto_sign_BYTES];
  if (good && (!haveKey_ || !fromHex(entry->signature, signature, sizeof signature))) {
    logPrint(LOG_SEVERE, "CUpdater: Downloaded archive %s does not carry a valid signature\n", file);
    good = false;
  }
  if (good) {
    // The signature check and the write run on a thread of their own; the next steps look for
    // their end. The bytes go with them, and the client is ready for the next request.
    store_ = std::make_unique<CSignatureJob>(http.takeBody(), signature, publicKey_, baseDir() + entry->file);
    http.setReady();
    return;
  }
  dropNextDownload();
  state = UPDATER_GET_FILE;
  http.setReady();
}

bool CUpdater::finishStore() {
  const CSignatureJob::Result result = store_->result();
  if (result == CSignatureJob::RUNNING) return false;
  const std::string writeError = store_->writeError();
  store_.reset();
  CUpdaterEntry* entry = nextDownload();
  if (entry) {
    const std::string file = escapeControlCharacters(entry->file);
    if (result == CSignatureJob::VALID) {
      entry->downloaded = true;
    } else {
      if (result == CSignatureJob::INVALID)
        logPrint(LOG_SEVERE, "CUpdater: Downloaded archive %s does not carry a valid signature\n", file.c_str());
      else {
        const std::string path = baseDir() + entry->file;
        http.log("WCannot write to file '%s'\n", path.c_str());  // as the client says it
        logPrint(LOG_WARN, "'%s' not written: %s\n", path.c_str(), writeError.c_str());  // uncut, however long the path
        // On screen too, after the "Downloading file" line it follows.
        logAlert(LOG_OSD, "!The download %s could not be saved (%s)\n", file.c_str(), writeError.c_str());
      }
      dropNextDownload();
    }
  }
  state = UPDATER_GET_FILE;
  return true;
}

void CUpdater::installEntry(const CUpdaterEntry& e) {
  if (!e.downloaded) {
    logPrint(LOG_WARN, "CUpdater: All CUpdaterEntrys should now be downloaded - but %s isn't\n",
             escapeControlCharacters(e.file).c_str());
    return;
  }
  if (!isArchiveFile(e.file)) return;
  CVFileSystem* fs = vfileGetFileSystem();
  std::string path = baseDir() + e.file;
  // A new version of a mounted archive replaces the old one and gets the highest priority.
  fs->removeArchive(path);
  fs->addArchive(path);
  std::vector<std::string> sceneLists;
  if (!fs->archiveMemberNames(path, "scenes/", ".xml", sceneLists)) {
    logPrint(LOG_WARN, "CUpdater: No archive %s found!!!\n", escapeControlCharacters(e.file).c_str());
    // A file that does not mount is no installation: it goes, and the next run fetches it again.
    if (sysRemoveRegularFile(path) == EntryKind::RegularFile)
      logPrint(LOG_WARN, "CUpdater: Removed %s, which could not be mounted\n", escapeControlCharacters(e.file).c_str());
    return;
  }
  // Its bytes were checked against its signature when it was downloaded.
  if (replacesAuthentic(e)) e.queueReplaced(replaced_);
  owner->queueXMLFiles(sceneLists);
  ++installed_;
}

// Mounts the downloaded packages, then deletes what they replace and what the reply named, at most
// entriesPerStep of them per frame; then the run ends.
void CUpdater::stepInstall() {
  const std::string base = baseDir();
  for (size_t budget = std::max<size_t>(entriesPerStep, 1); budget > 0; --budget) {
    if (deleteNextReplaced()) continue;
    if (installedEntries_ < entries.size()) {
      installEntry(entries[installedEntries_++]);
      continue;
    }
    if (deletionsDone_ < deletionList.size()) {
      const std::string& name = deletionList[deletionsDone_++];
      if (!deletionAllowed(base, name)) continue;  // gone meanwhile, or replaced by something else
      logPrint(LOG_INFO, "CUpdater: Queueing '%s' for deletion\n", escapeControlCharacters(name).c_str());
      owner->deleteArchive(name);
      continue;
    }
    if (downloadStarted && installed_ > 0) logPrint(LOG_OSD, ":Files downloaded successfully\n");
    entries.clear();
    deletionList.clear();
    installedEntries_ = deletionsDone_ = 0;
    state = UPDATER_IDLE;
    owner->executeScript(kDownloadedHook);
    return;
  }
}
