/*
 * Keeps one GL texture per file name, or per content for textures made from scene data, shared by
 * a list of user names and freed when unused past the configured life or when the graphics-memory
 * ledger asks for room. A file load queues its record for the loader thread, which decodes, runs
 * the script after the ';' and clamps the size without the lock, then publishes the picture to the
 * ready list. The frame thread's update or ensureTextureLoaded uploads it and hands the picture
 * back to the loader to free. Records live in a creation-ordered list with id, name and checksum
 * indexes, all under one mutex.
 */
#include "graphics/TextureCache.h"

#include <GL/glew.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "foundation/Log.h"
#include "foundation/Strings.h"
#include "graphics/RenderHost.h"
#include "graphics/gpuMemory.h"
#include "platform/RunAllowance.h"
#include "graphics/image/ImageIO.h"
#include "graphics/image/ImageTweak.h"
#include "graphics/renderUtils_GL.h"
#include "platform/Clock.h"

namespace {

class GLTextureBackend : public TextureCacheBackend {
public:
  int maxTextureSize() override {
    GLint size = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
    // A non-positive answer falls back to 1024, so loadToImg's clamp never receives 0 from here.
    return size > 0 ? int(size) : 1024;
  }
  int addEmpty() override { return textureInfos.addEmpty(); }
  void upload(int id, CImage& image) override { texUploadImage(id, image); }
  int createRGBA(int w, int h, const unsigned char* bytes) override { return texCreateRGBA(w, h, bytes); }
  int createFloatRGBA(int w, int h, const float* floats) override { return texCreateFloatRGBA(w, h, floats); }
  int createFloatRGBA3D(int w, int h, int d, const float* floats) override {
    return texCreateFloatRGBA3D(w, h, d, floats);
  }
  void remove(int id) override { texDelete(id); }
};

// Waits at most one slice for the loader to publish or end; a spurious or missed wakeup costs only
// one slice, since callers recheck their condition and count slices.
void defaultWaitSlice(std::unique_lock<std::mutex>& lock, std::condition_variable& published) {
  published.wait_for(lock, std::chrono::milliseconds(TEXTURE_CACHE_SLICE_MS));
}

// The size of made data in 32-bit words (one per byte pixel, four per float pixel), or -1 when it
// is not between 1 and TEXTURE_MAX_DATA_WORDS.
int64_t textureDataWords(int width, int height, int depth, bool isFloat) {
  // Any side of 0 or less is refused before the product is formed.
  if (width <= 0 || height <= 0 || depth <= 0) return -1;
  const int64_t words = int64_t(width) * height * depth * (isFloat ? 4 : 1);
  // Dividing back must give the per-pixel word count, otherwise -1. For example, 4096 x 4096 x 1
  // floats is 67,108,864 words, exactly TEXTURE_MAX_DATA_WORDS, so it is accepted, while 4097 x
  // 4096 floats is 67,125,248 words and is refused.
  if (words / depth / height / width != (isFloat ? 4 : 1) || words > TEXTURE_MAX_DATA_WORDS) return -1;
  return words;
}

// Fits (w, h) inside max x max keeping the aspect ratio; both sides stay at least 1.
void clampToMax(int64_t& w, int64_t& h, int64_t max) {
  // Width is checked first, then height, so a picture too big on both sides ends with its larger
  // side at max: 4000 x 1000 with max 2048 becomes 2048 x 512, and 100 x 5000 becomes 40 x 2048
  // (2048*100/5000 truncates to 40).
  if (w > max) {
    h = std::max<int64_t>(1, max * h / w);
    w = max;
  }
  if (h > max) {
    w = std::max<int64_t>(1, max * w / h);
    h = max;
  }
}

}  // namespace

std::unique_ptr<TextureCacheBackend> textureCacheGLBackend() { return std::make_unique<GLTextureBackend>(); }

std::unique_ptr<CImage> textureDecodeFile(const std::string& file, const std::string& script, const ImageCancel* cancel) {
  // A null picture skips the script; the script works on the decoded picture in place.
  std::unique_ptr<CImage> image = imageLoad(file, cancel);
  if (image && !script.empty()) imageTweak(*image, script, cancel);
  return image;
}

// ---- records ----

CTextureCacheTexture::CTextureCacheTexture(std::string textureName, int id, int maxSize, uint32_t now)
    : name(std::move(textureName)), textureId(id), lastUse(now), maxTextureSize(maxSize) {}

bool CTextureCacheTexture::removeUser(const std::string& user, uint32_t now) {
  // Stamping lastUse even for an absent user restarts the record's idle clock, which update's
  // sweep and reclaim's ordering both read.
  lastUse = now;
  auto it = std::find(users.begin(), users.end(), user);
  if (it == users.end()) return false;
  users.erase(it);
  return true;
}

bool CTextureCacheTexture::hasUser(const std::string& user) const {
  return std::find(users.begin(), users.end(), user) != users.end();
}

bool CTextureCacheTexture::sameContent(int w, int h, int d, bool fp, uint32_t crc, const void* data, size_t size) const {
  // The cheap fields are compared first; the byte comparison settles checksum collisions between
  // different data.
  return width == w && height == h && depth == d && isFloat == fp && checksum == crc && dataCopy.size() == size &&
         std::memcmp(dataCopy.data(), data, size) == 0;
}

// ---- the cache ----

CTextureCache::CTextureCache(IRenderHost& renderHost) : CTextureCache(renderHost, Seams{}) {}

// Resolves each seam to its default when empty and registers with the ledger, then starts the
// loader last, since the thread reads the members set above. If the thread cannot start, loads
// stay queued and ensureTextureLoaded waits out its slices on them.
CTextureCache::CTextureCache(IRenderHost& renderHost, Seams seams)
    : host(renderHost),
      backend(seams.backend ? std::move(seams.backend) : textureCacheGLBackend()),
      decoder(seams.decoder ? std::move(seams.decoder) : TextureDecoder(textureDecodeFile)),
      waitSlice(seams.waitSlice ? std::move(seams.waitSlice) : TextureWaitSlice(defaultWaitSlice)),
      lastSweep(sysTickCount()) {
  // The ledger may call reclaim when an admit runs short; leaveGpuLedger and the destructor take
  // the reclaimer out again.
  reclaimer = gpuMemory().addReclaimer(CGpuMemory::kTextures, [this](int64_t wanted) { return reclaim(wanted); });
  logPrint(LOG_INFO, "Starting CTextureCache thread\n");
  try {
    loaderThread = std::thread([this] { threadMain(); });
  } catch (const std::system_error&) {
    logPrint(LOG_ERROR, "CTextureCache: Error launching worker thread!\n");
  }
  logPrint(LOG_INFO, "CTextureCache started\n");
}

void CTextureCache::leaveGpuLedger() {
  gpuMemory().removeReclaimer(reclaimer);
  reclaimer = 0;
}

// Sets the same stop and cancel flags as the destructor, but never waits for the loader.
void CTextureCache::giveUp() {
  leaveGpuLedger();
  {
    Lock held(lock);
    stopRequested = true;
    cancel = true;
    wake.notify_all();
  }
  // The loader ends on its own; nobody joins it (the cache is never destroyed once given up).
  if (loaderThread.joinable()) loaderThread.detach();
}

// Stops the loader, with cancel also stopping a decode under way, and waits up to
// TEXTURE_CACHE_WAITS slices for it to report its end (about 2 s with the default slice). It then
// joins the loader and destroys every record, detached ones included, releasing their GL textures
// and ledger charges.
CTextureCache::~CTextureCache() {
  gpuMemory().removeReclaimer(reclaimer);
  logPrint(LOG_INFO, "Waiting for CTextureCache thread to finish\n");
  {
    Lock held(lock);
    stopRequested = true;
    cancel = true;
    wake.notify_all();
    for (int i = 0; i < TEXTURE_CACHE_WAITS && !loaderEnded; ++i) waitSlice(held, published);
    if (loaderEnded)
      logPrint(LOG_INFO, "CTextureCache finished\n");
    else
      logPrint(LOG_SEVERE, "CTextureCache thread didn't stop in time\n");
  }
  // The loader's work is bounded (the cancel flag stops decodes and scripts), so the join ends.
  if (loaderThread.joinable()) loaderThread.join();
  logDrainPending();
  Lock held(lock);
  while (!textures.empty()) {
    std::unique_ptr<Record> r = std::move(textures.front());
    textures.pop_front();
    destroy(std::move(r));
  }
  for (std::unique_ptr<Record>& r : doomed) destroy(std::move(r));
  doomed.clear();
  byId.clear();
  byName.clear();
  byChecksum.clear();
}

void CTextureCache::threadMain() {
  logGuard([this] { loaderLoop(); });
  // Once the loop returns, loaderEnded is set under the lock and the waiters are woken, which ends
  // the destructor's wait early.
  Lock held(lock);
  loaderEnded = true;
  published.notify_all();
}

// The lock is held except while freeing pictures and decoding. Retired pictures are freed before
// new decodes start; an empty queue waits one slice on wake, so stopRequested is rechecked at
// least that often.
void CTextureCache::loaderLoop() {
  Lock held(lock);
  while (!stopRequested) {
    if (!retired.empty()) {
      std::vector<std::unique_ptr<CImage>> done;
      done.swap(retired);
      // The pictures are destroyed with the lock released, so the frame thread is not blocked
      // while they are freed.
      held.unlock();
      done.clear();
      held.lock();
      continue;
    }
    if (toDecode.empty()) {
      wake.wait_for(held, std::chrono::milliseconds(TEXTURE_CACHE_SLICE_MS));
      continue;
    }
    Record* r = toDecode.front();
    toDecode.pop_front();
    // Marked before unlocking, so remove parks the record instead of destroying it and reclaim
    // skips it. The name and size are copied so the decode reads no record field without the lock.
    r->decoding = true;
    const std::string name = r->name;
    const int maxSize = r->maxTextureSize;
    held.unlock();
    std::unique_ptr<CImage> image;
    // One load's failure, even a fatal log line or exhausted memory, fails only that load.
    try {
      image = loadToImg(name, maxSize);
    } catch (VisException* e) {
      // Thrown by pointer, so it is deleted here.
      delete e;
      image.reset();
    } catch (const std::bad_alloc&) {
      image.reset();
    }
    held.lock();
    r->decoding = false;
    // needsLoad is cleared even when the decode failed, so waiters stop and isTextureReady reports
    // the id as ready.
    r->needsLoad = false;
    // Clearing decoding above is what lets update destroy the detached record held in doomed.
    if (r->detached) {
      // Nobody wants it any more: the frame thread destroys the record at its next update.
      held.unlock();
      image.reset();
      held.lock();
    } else if (image) {
      r->width = image->width;
      r->height = image->height;
      r->image = std::move(image);
      r->imageReady = true;
      ready.push_back(r);
    }
    published.notify_all();
  }
}

std::unique_ptr<CImage> CTextureCache::loadToImg(const std::string& name, int maxSize) {
  logPrint(LOG_INFO, "CTextureCacheTexture::loadToImg start '%s'\n", name.c_str());
  // Everything after the first ';' is the image script: "a.png;x" decodes a.png and runs "x".
  // Without a ';', substr up to npos makes the whole name the file.
  const size_t semicolon = name.find(';');
  const std::string file = name.substr(0, semicolon);
  const std::string script = semicolon == std::string::npos ? std::string() : name.substr(semicolon + 1);
  std::unique_ptr<CImage> image = decoder(file, script, &cancel);
  if (!image) {
    // A cancelled decode also returns null, but it is not reported as unreadable.
    if (!imageCancelled(&cancel)) logPrint(LOG_WARN, "can't load image '%s'\n", file.c_str());
    return nullptr;
  }
  int64_t w = image->width, h = image->height;
  // The limit is at least 1. A resize happens only when the clamp changed a side, and a failed
  // resize fails the load.
  clampToMax(w, h, std::max(1, maxSize));
  if ((w != image->width || h != image->height) && !imageResize(*image, int(w), int(h))) {
    logPrint(LOG_WARN, "can't load image '%s'\n", file.c_str());
    return nullptr;
  }
  logPrint(LOG_INFO, "CTextureCacheTexture::loadToImg done '%s'\n", file.c_str());
  return image;
}

void CTextureCache::loadToGL(Record& r) {
  // Does nothing unless a decode is published and not yet uploaded, so update and
  // ensureTextureLoaded can both reach one record without uploading it twice.
  if (!r.imageReady) return;
  ready.erase(std::remove(ready.begin(), ready.end(), &r), ready.end());
  r.imageReady = false;
  if (!r.image) return;
  // The scene that loaded it pays for it (the display's own textures are the engine's). Refused,
  // the texture stays without a GL texture and draws as the logo, as a file that failed to load,
  // for those holding it; its name is freed, so the next load of it decodes and asks again.
  const std::string payer = r.users.empty() || r.users.front() == kOSDUser ? std::string() : r.users.front();
  const int64_t bytes = gpuBytes(r.image->width, r.image->height, 1, 4);
  bool admitted;
  {
    GpuMemoryScope scope(payer);
    // admitHeld rather than a plain admit, because this thread holds the cache lock and the ledger
    // may call reclaim, which would otherwise lock it again.
    admitted = admitHeld(bytes);
  }
  if (!admitted) {
    // The name is erased only while it still points at this record; a later load of the name then
    // makes a new record, while this one keeps its id and users.
    if (auto it = byName.find(r.name); it != byName.end() && it->second == &r) byName.erase(it);
    retired.push_back(std::move(r.image));
    wake.notify_all();
    return;
  }
  backend->upload(r.textureId, *r.image);
  // gpuHeld grows by the charge, and destroy releases the whole amount.
  r.gpuHeld += bytes;
  gpuMemory().charge(bytes);
  r.uploaded = true;
  // The loader frees the picture, off the frame thread.
  retired.push_back(std::move(r.image));
  wake.notify_all();
  logPrint(LOG_INFO, "CTextureCacheTexture::loadToGL done '%s'\n", r.name.c_str());
}

CTextureCacheTexture* CTextureCache::findById(int id) const {
  auto it = byId.find(id);
  return it == byId.end() ? nullptr : it->second;
}

CTextureCacheTexture* CTextureCache::findByName(const std::string& name) const {
  auto it = byName.find(name);
  return it == byName.end() ? nullptr : it->second;
}

// Among records with equal content, the oldest by sequence wins, so the choice does not depend on
// the hash map's order.
CTextureCacheTexture* CTextureCache::findByContent(int w, int h, int d, bool fp, uint32_t crc, const void* data,
                                                   size_t size) const {
  Record* first = nullptr;
  auto [lo, hi] = byChecksum.equal_range(crc);
  for (auto it = lo; it != hi; ++it)
    if (it->second->sameContent(w, h, d, fp, crc, data, size) && (!first || it->second->sequence < first->sequence))
      first = it->second;
  return first;
}

// A record keeps its address in the list, and place remembers its node so remove can erase it
// directly.
CTextureCacheTexture& CTextureCache::append(std::unique_ptr<Record> record) {
  Record& r = *record;
  r.sequence = nextSequence++;
  textures.push_back(std::move(record));
  r.place = std::prev(textures.end());
  byId.emplace(r.textureId, &r);
  byName.emplace(r.name, &r);  // keeps the first record of a name
  return r;
}

void CTextureCache::remove(Record& r) {
  // Index entries are erased only when they point at this record, because a name or id can also
  // belong to another record that was indexed first.
  if (auto it = byId.find(r.textureId); it != byId.end() && it->second == &r) byId.erase(it);
  if (auto it = byName.find(r.name); it != byName.end() && it->second == &r) byName.erase(it);
  // Only one checksum entry is erased, since createUserTexture enters each made record once.
  for (auto [lo, hi] = byChecksum.equal_range(r.checksum); lo != hi; ++lo)
    if (lo->second == &r) {
      byChecksum.erase(lo);
      break;
    }
  toDecode.erase(std::remove(toDecode.begin(), toDecode.end(), &r), toDecode.end());
  ready.erase(std::remove(ready.begin(), ready.end(), &r), ready.end());
  std::unique_ptr<Record> owned = std::move(*r.place);
  textures.erase(r.place);
  // The loader still reads the record after its decode, so the record is parked in doomed with
  // detached set; the loader then drops its picture and update destroys it.
  if (owned->decoding) {
    owned->detached = true;
    doomed.push_back(std::move(owned));
    return;
  }
  destroy(std::move(owned));
}

void CTextureCache::destroy(std::unique_ptr<Record> r) {
  // Frees the GL texture and the record's whole ledger charge; a file record whose upload was
  // refused holds 0.
  backend->remove(r->textureId);
  gpuMemory().release(r->gpuHeld);
  if (r->image) logPrint(LOG_WARN, "Image still allocated for '%s'\n", r->name.c_str());
  r.reset();  // frees the data copy and any picture still held
}

// The number of seconds an unused record is kept. A value of 0 frees it at its last release, and a
// negative value counts as 0 in update's sweep.
int CTextureCache::textureLife() { return host.getSettings().getInt("gl.texture_life", 60); }

bool CTextureCache::admitHeld(int64_t bytes) {
  // Tells reclaim, if the ledger calls it during the admit, that this thread already holds the
  // lock.
  frameHoldsLock = true;
  const bool admitted = gpuMemory().admit(bytes);
  frameHoldsLock = false;
  return admitted;
}

// Only settled records go: not one waiting for its decode or upload (the frame thread may be
// uploading it right now), and not one the loader works on.
int64_t CTextureCache::reclaim(int64_t wanted) {
  Lock held(lock, std::defer_lock);
  // Locks only when reclaim is not called from inside admitHeld.
  if (!frameHoldsLock) held.lock();
  const uint32_t now = sysTickCount();
  std::vector<Record*> idle;
  for (const std::unique_ptr<Record>& r : textures)
    if (r->users.empty() && r->gpuHeld > 0 && !r->needsLoad && !r->imageReady && !r->decoding) idle.push_back(r.get());
  // Records used longest ago come first. Ages use unsigned subtraction, so a wrap of the tick
  // counter still orders them: at now 5000, a record used at 1000 (age 4000) comes before one used
  // at 4000 (age 1000).
  std::stable_sort(idle.begin(), idle.end(),
                   [now](const Record* a, const Record* b) { return now - a->lastUse > now - b->lastUse; });
  const int64_t before = gpuMemory().used();
  for (Record* r : idle) {
    // Stops once the freed bytes, measured on the ledger, reach wanted; the total returned may
    // exceed wanted by the size of the last record freed.
    if (before - gpuMemory().used() >= wanted) break;
    logPrint(LOG_INFO, "CTextureCache: Freeing '%s' to make room\n", r->name.c_str());
    remove(*r);
  }
  return before - gpuMemory().used();
}

int CTextureCache::loadTexture(const std::string& name, const std::string& user) {
  Lock held(lock);
  // A name hit reuses the id and adds the user again, so a scene that loads one file twice holds
  // it twice and must release it twice, or once with allOccurrences.
  if (Record* r = findByName(name)) {
    logPrint(LOG_INFO, "CTextureCache: Reusing '%s'\n", name.c_str());
    r->addUser(user);
    return r->textureId;
  }
  logPrint(LOG_INFO, "CTextureCache: Loading texture '%s'\n", name.c_str());
  // The id exists at once, before the decode; ensureTextureLoaded can wait on it by that id.
  auto record = std::make_unique<Record>(name, backend->addEmpty(), backend->maxTextureSize(), sysTickCount());
  record->needsLoad = true;
  record->addUser(user);
  Record& r = append(std::move(record));
  toDecode.push_back(&r);
  wake.notify_all();
  return r.textureId;
}

int CTextureCache::createUserTexture(int width, int height, int depth, const void* data, bool isFloat,
                                     const std::string& user) {
  // The size check and the checksum over the whole data run before the lock is taken.
  const int64_t words = textureDataWords(width, height, depth, isFloat);
  if (words < 0 || !data) {
    logPrint(LOG_WARN, "CTextureCache: texture size %d x %d x %d refused\n", width, height, depth);
    return 0;
  }
  // Sizes are in bytes at 4 per word, so a byte pixel takes 4 bytes and a float pixel takes 16.
  const size_t size = size_t(words) * 4;
  const uint32_t crc = crcCalc(data, int(size), 0);
  Lock held(lock);
  // Equal content from any user shares one texture.
  if (Record* r = findByContent(width, height, depth, isFloat, crc, data, size)) {
    logPrint(LOG_INFO, "CTextureCache: Reusing '%s'\n", r->name.c_str());
    r->addUser(user);
    return r->textureId;
  }
  // The GL texture (floats counted at 32 bits a component; byte textures are 2-D) and the copy.
  const int64_t gpuNeed = gpuBytes(width, height, isFloat ? depth : 1, isFloat ? 16 : 4) + int64_t(size);
  if (!admitHeld(gpuNeed)) return 0;
  logPrint(LOG_INFO, "CTextureCache: Creating %stexture (USERGEN %d,%d,%d)\n", isFloat ? " FP" : "", width, height,
           depth);
  int id;
  if (isFloat && depth == 1)
    id = backend->createFloatRGBA(width, height, static_cast<const float*>(data));
  else if (isFloat)
    id = backend->createFloatRGBA3D(width, height, depth, static_cast<const float*>(data));
  else
    id = backend->createRGBA(width, height, static_cast<const unsigned char*>(data));
  // A made texture is named after its id.
  auto record = std::make_unique<Record>("USERGEN[" + std::to_string(id) + "]", id, backend->maxTextureSize(),
                                         sysTickCount());
  record->width = width;
  record->height = height;
  record->depth = depth;
  record->isFloat = isFloat;
  record->checksum = crc;
  const auto* bytes = static_cast<const unsigned char*>(data);
  record->dataCopy.assign(bytes, bytes + size);
  // The amount charged is the same total that was admitted.
  record->gpuHeld = gpuNeed;
  gpuMemory().charge(record->gpuHeld);
  record->addUser(user);
  Record& r = append(std::move(record));
  // Only made textures enter byChecksum, so only they can be shared by content.
  byChecksum.emplace(crc, &r);
  return id;
}

int CTextureCache::addUserGeneratedTexture(int id, const std::string& user) {
  Lock held(lock);
  logPrint(LOG_INFO, "CTextureCache: Adding scene-generated texture '%d'\n", id);
  // The record has no data copy and a gpuHeld of 0, so reclaim never picks it, but destroy still
  // deletes the id through the backend.
  auto record = std::make_unique<Record>("USERGEN[" + std::to_string(id) + "]", id, backend->maxTextureSize(),
                                         sysTickCount());
  record->addUser(user);
  append(std::move(record));
  return id;
}

void CTextureCache::releaseTexture(int id, const std::string& user, bool allOccurrences) {
  Lock held(lock);
  Record* r = findById(id);
  // An id that is not in byId only logs a warning.
  if (!r) {
    logPrint(LOG_WARN, "CTextureCache: Unable to find texture %d to remove\n", id);
    return;
  }
  logPrint(LOG_INFO, "CTextureCache: Scene %s is finished with texture %s\n", user.c_str(), r->name.c_str());
  if (!allOccurrences) {
    r->removeUser(user, sysTickCount());
  } else {
    while (r->hasUser(user)) r->removeUser(user, sysTickCount());
  }
  // With a texture life of 0, an unused record goes at once; otherwise update's sweep frees it
  // later.
  if (r->users.empty() && textureLife() == 0) {
    logPrint(LOG_INFO, "CTextureCache: Freeing '%s' as unused\n", r->name.c_str());
    remove(*r);
  }
}

void CTextureCache::releaseScene(const std::string& user) {
  // Ids are gathered under the lock and released after it is dropped, because releaseTexture takes
  // the lock itself and may remove records from the list being walked.
  std::vector<int> held;
  {
    Lock guard(lock);
    for (const std::unique_ptr<Record>& r : textures) {
      if (!r->hasUser(user)) continue;
      logPrint(LOG_WARN, "CTextureCache: Scene %s did not automatically free texture %s\n", user.c_str(),
               r->name.c_str());
      if (r->textureId != 0) held.push_back(r->textureId);
    }
  }
  for (int id : held) releaseTexture(id, user, true);
}

bool CTextureCache::isHeldBy(int id, const std::string& user) {
  Lock held(lock);
  Record* r = findById(id);
  return r && r->hasUser(user);
}

// Once a frame, uploads published decodes and destroys doomed records whose decode ended. At most
// once a second, it also sweeps for expired records.
void CTextureCache::update() {
  Lock held(lock);
  // Decodes published since the last frame, uploaded in creation order.
  if (!ready.empty()) {
    // The list is copied because loadToGL erases each record from ready, and sorted so uploads
    // follow creation order rather than the order decodes finished.
    std::vector<Record*> batch = ready;
    std::sort(batch.begin(), batch.end(), [](const Record* a, const Record* b) { return a->sequence < b->sequence; });
    for (Record* r : batch) loadToGL(*r);
  }
  // Records released while their decode ran, now that it is published.
  for (size_t i = 0; i < doomed.size();) {
    if (doomed[i]->decoding) {
      ++i;
      continue;
    }
    std::unique_ptr<Record> r = std::move(doomed[i]);
    doomed.erase(doomed.begin() + std::ptrdiff_t(i));
    destroy(std::move(r));
  }
  const uint32_t now = sysTickCount();
  // The sweep runs only once lastSweep is at least 1000 ms old.
  if (now - lastSweep < 1000) return;
  const int life = textureLife();
  // For example, the default life of 60 gives 60,000 ms; an unused record last touched longer ago
  // than that is freed.
  const uint32_t lifeMs = uint32_t(std::max(life, 0)) * 1000u;
  for (const std::unique_ptr<Record>& r : textures) {
    if (!r->users.empty() || now - r->lastUse <= lifeMs) continue;
    logPrint(LOG_INFO, "CTextureCache: Freeing '%s' as over %d secs since used\n", r->name.c_str(), life);
    remove(*r);
    return;  // at most one a frame; the next frame sweeps again
  }
  lastSweep = now;
}

void CTextureCache::ensureTextureLoaded(int id) {
  Lock held(lock);
  Record* r = findById(id);
  if (!r) {
    held.unlock();
    logPrint(LOG_WARN, "CTextureCache::ensureTextureLoaded texture ID %d not found\n", id);
    return;
  }
  // Only the frame thread removes records, so r stays valid across the waits. The wait (for the
  // decode and the image operations the loader runs for it) is part of the frame's time: once the
  // frame's allowance is used up or the program is stopping, the frame goes on without the texture,
  // which a later update uploads.
  int waits = 0;
  // With the default slice this waits about 2 s at most, and the loop ends early once the decode
  // is published.
  for (; waits < TEXTURE_CACHE_WAITS && r->needsLoad && !runAllowanceSpent(); ++waits) waitSlice(held, published);
  if (r->needsLoad && waits == TEXTURE_CACHE_WAITS)
    logPrint(LOG_SEVERE, "CTextureCache::timed out waiting for Texture ID %d to load\n", id);
  // A decode published before or during the wait is uploaded now instead of at the next update.
  if (r->imageReady) loadToGL(*r);
}

bool CTextureCache::isTextureReady(int id) {
  Lock held(lock);
  Record* r = findById(id);
  // An unknown id counts as ready, and so does a failed load, since it has both flags clear.
  return !r || !(r->needsLoad || r->imageReady);
}

int CTextureCache::getLoadingCount() {
  Lock held(lock);
  // Every record still to decode is in toDecode or being decoded; every decoded one waits in ready.
  int count = int(ready.size());
  for (const std::unique_ptr<Record>& r : textures) count += r->needsLoad ? 1 : 0;
  return count;
}

void CTextureCache::printTextureInfo(int id) {
  Lock held(lock);
  Record* r = findById(id);
  if (!r) {
    logPrint(LOG_INFO, "Unknown Texture ID %d\n", id);
    return;
  }
  logPrint(LOG_INFO, "Texture '%s' %d x %d x %d\n", r->name.c_str(), r->width, r->height, r->depth);
}
