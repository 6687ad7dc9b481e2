// The texture cache: every texture that comes from a file or from scene data. Users (a scene's id,
// "__OSD__") share one texture per file name (or per content for made textures); a texture without
// users is kept for "gl.texture_life" seconds in case it is wanted again. Files are decoded (and
// their image scripts run) on the cache's loader thread; the frame thread uploads.
//
// Threads: every public function is for the frame thread. One mutex guards the record list, its
// indexes and every record's load state; the loader holds it only to pick work and to publish, never
// while it decodes. Records are created and destroyed, and OpenGL is used, on the frame thread only.
// A record released or expired while the loader decodes for it leaves the list at once (its id stays
// allocated) and is destroyed by the frame thread once the decode is published.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "graphics/OSD.h"
#include "graphics/image/Image.h"

class IRenderHost;

// The texture table and the GL calls the cache makes (frame thread only); the default one is the
// render utilities' (textureInfos, texUploadImage, texCreate*, texDelete, GL_MAX_TEXTURE_SIZE).
class TextureCacheBackend {
public:
  virtual ~TextureCacheBackend() = default;
  virtual int maxTextureSize() = 0;
  // A texture id that exists at once, without a GL texture yet.
  virtual int addEmpty() = 0;
  virtual void upload(int id, CImage& image) = 0;
  virtual int createRGBA(int width, int height, const unsigned char* bytes) = 0;
  virtual int createFloatRGBA(int width, int height, const float* floats) = 0;
  virtual int createFloatRGBA3D(int width, int height, int depth, const float* floats) = 0;
  virtual void remove(int id) = 0;
};
std::unique_ptr<TextureCacheBackend> textureCacheGLBackend();

// Loader thread: the picture for a file part and its script part (null when the file cannot be
// read). The default is imageLoad and, with a script, imageTweak; both stop at the cancel flag.
using TextureDecoder =
    std::function<std::unique_ptr<CImage>(const std::string& file, const std::string& script, const ImageCancel* cancel)>;
std::unique_ptr<CImage> textureDecodeFile(const std::string& file, const std::string& script, const ImageCancel* cancel);

// One wait of ensureTextureLoaded and of the destructor, with the cache lock held by `lock`: the
// default waits on `published` for up to 10 ms (the loader signals each publication and its end).
using TextureWaitSlice = std::function<void(std::unique_lock<std::mutex>& lock, std::condition_variable& published)>;

constexpr int TEXTURE_CACHE_WAITS = 200;
constexpr int TEXTURE_CACHE_SLICE_MS = 10;
// Made textures above this many 32-bit words (w x h x d, x 4 for floats) are refused.
constexpr int64_t TEXTURE_MAX_DATA_WORDS = 0x4000000;

class CTextureCacheTexture {
public:
  CTextureCacheTexture(std::string textureName, int id, int maxSize, uint32_t now);

  void addUser(const std::string& user) { users.push_back(user); }
  // Removes the first equal entry; stamps lastUse whether or not the user was there.
  bool removeUser(const std::string& user, uint32_t now);
  bool hasUser(const std::string& user) const;
  bool sameContent(int w, int h, int d, bool fp, uint32_t crc, const void* data, size_t size) const;

  std::string name;
  int textureId;
  uint32_t lastUse;
  int maxTextureSize;
  std::vector<std::string> users;
  int width = 1, height = 1, depth = 1;
  uint32_t checksum = 0;
  bool isFloat = false;
  std::vector<unsigned char> dataCopy;
  std::unique_ptr<CImage> image;
  // Load state, under the cache lock.
  bool needsLoad = false;
  bool imageReady = false;
  bool uploaded = false;
  // Bytes charged to the graphics-memory ledger: the GL texture and the data copy (frame thread).
  int64_t gpuHeld = 0;

private:
  friend class CTextureCache;
  uint64_t sequence = 0;                         // creation order
  bool decoding = false;                         // the loader works on it now
  bool detached = false;                         // out of the list, destroyed once published
  std::list<std::unique_ptr<CTextureCacheTexture>>::iterator place;
};

class CTextureCache : public IOSDTextures {
public:
  struct Seams {
    std::unique_ptr<TextureCacheBackend> backend;  // default: the render utilities
    TextureDecoder decoder;                        // default: textureDecodeFile
    TextureWaitSlice waitSlice;                    // default: 10 ms on the publication signal
  };
  explicit CTextureCache(IRenderHost& host);
  CTextureCache(IRenderHost& host, Seams seams);
  ~CTextureCache() override;
  // For an engine given up: its idle objects are no longer offered to the GPU memory ledger (a
  // later engine's shortage must not free them from its own thread and context). They stay counted.
  void leaveGpuLedger();
  // For an engine given up: leaves the ledger, and its loader stops (the decode under way is
  // cancelled, none queued is started), for a loader left running would read whatever file
  // system the next engine makes, and go on reading it while that engine ends. The loader is
  // detached and ends on its own; the cache stays as it is.
  void giveUp();
  CTextureCache(const CTextureCache&) = delete;
  CTextureCache& operator=(const CTextureCache&) = delete;

  int loadTexture(const std::string& name, const std::string& user) override;
  // 0 (with a warning) for a size it cannot make, and past the graphics-memory bound for the scene
  // asking (gpuMemory.h; textures nobody holds are freed first).
  int createUserTexture(int width, int height, int depth, const void* data, bool isFloat, const std::string& user);
  // Wraps an existing texture id in a record for a user (not used by the engine itself).
  int addUserGeneratedTexture(int id, const std::string& user);
  void releaseTexture(int id, const std::string& user, bool allOccurrences) override;
  void releaseScene(const std::string& user);
  // Whether `user` holds texture `id` at least once (the scene natives check before a release).
  bool isHeldBy(int id, const std::string& user);
  void update();
  void ensureTextureLoaded(int id);
  bool isTextureReady(int id);
  int getLoadingCount();
  void printTextureInfo(int id);

private:
  using Record = CTextureCacheTexture;
  using Lock = std::unique_lock<std::mutex>;

  void threadMain();
  void loaderLoop();
  // Loader thread, no lock held: decode, script, clamp. Null when the file could not be read.
  std::unique_ptr<CImage> loadToImg(const std::string& name, int maxSize);
  // Frame thread, lock held.
  void loadToGL(Record& r);
  Record* findById(int id) const;
  Record* findByName(const std::string& name) const;
  Record* findByContent(int w, int h, int d, bool fp, uint32_t crc, const void* data, size_t size) const;
  Record& append(std::unique_ptr<Record> record);
  // Takes the record out of the list and every index; destroys it now, or once its decode is
  // published. Lock held.
  void remove(Record& r);
  void destroy(std::unique_ptr<Record> record);
  int textureLife();
  // Graphics memory: room for `bytes` more, asked with the cache lock held by this (the frame)
  // thread; and the reclaimer, which frees settled records nobody holds, least recently used first.
  bool admitHeld(int64_t bytes);
  int64_t reclaim(int64_t wanted);

  IRenderHost& host;
  std::unique_ptr<TextureCacheBackend> backend;
  TextureDecoder decoder;
  TextureWaitSlice waitSlice;

  std::mutex lock;
  std::condition_variable wake;       // the loader: new work, images to free, stop
  std::condition_variable published;  // the frame thread: a decode published, the loader ended
  std::list<std::unique_ptr<Record>> textures;  // creation order
  std::unordered_map<int, Record*> byId;
  std::unordered_map<std::string, Record*> byName;
  std::unordered_multimap<uint32_t, Record*> byChecksum;
  std::deque<Record*> toDecode;                 // needsLoad, not yet taken by the loader
  std::vector<Record*> ready;                   // imageReady, waiting for upload
  std::vector<std::unique_ptr<Record>> doomed;  // detached while decoding
  std::vector<std::unique_ptr<CImage>> retired; // uploaded pictures the loader frees
  uint64_t nextSequence = 0;
  uint32_t lastSweep;
  bool stopRequested = false;
  bool loaderEnded = false;
  ImageCancel cancel{false};
  int reclaimer = 0;
  bool frameHoldsLock = false;  // admitHeld is running: the reclaimer must not lock again
  std::thread loaderThread;
};
