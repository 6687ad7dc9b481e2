/*
 * Non-blocking IPv4 TCP socket calls that turn each system result into a SocketResult (Ready,
 * WouldBlock, Closed or Failed with errno), and host lookups that never block their caller. A
 * HostLookup first asks answerAtOnce (an installed table resolver, or a dotted number). Only
 * otherwise does it start a detached worker that runs the blocking resolver, either an installed
 * function or getaddrinfo. The worker publishes into a Shared block under that block's mutex, and
 * poll() reads from it. The resolver globals are guarded by g_resolverLock, and the two test seams
 * install themselves through the same setters.
 */
#include "platform/Sockets.h"

#include "platform/NoDestructor.h"

#include <arpa/inet.h>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Guards g_resolver, g_resolverUser and the blocking resolver; answerAtOnce, blockingResolver and
// both setters take it.
std::mutex g_resolverLock;
HostResolver g_resolver = nullptr;
void* g_resolverUser = nullptr;
NoDestructor<BlockingHostResolver> g_blockingResolver;  // test-only
// Counts workers from the constructor's fetch_add to the worker's own fetch_sub, so abandoned
// lookups still count.
std::atomic<int> g_workersRunning{0};

SocketResult failed(int error) { return {SocketStatus::Failed, 0, error}; }

bool isTransient(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// One zero-timeout poll for `events`. Ready, WouldBlock (not ready) or Failed.
SocketResult pollOnce(int fd, short events, short failOn) {
  if (fd < 0) return failed(EBADF);
  pollfd p{fd, events, 0};
  int n = ::poll(&p, 1, 0);
  // An interrupted poll counts as not ready, so the caller simply tries again at its next step.
  if (n < 0) return errno == EINTR ? SocketResult{SocketStatus::WouldBlock, 0, 0} : failed(errno);
  if (n == 0) return {SocketStatus::WouldBlock, 0, 0};
  // POLLNVAL always fails; for writability POLLERR or POLLHUP also fail, and SO_ERROR names the
  // cause (a refused connect gives ECONNREFUSED), with ECONNRESET when it reports none.
  if (p.revents & (POLLNVAL | failOn)) {
    int error = 0;
    socklen_t len = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = errno;
    return failed(error ? error : ECONNRESET);
  }
  return {SocketStatus::Ready, 0, 0};
}

bool systemResolve(const std::string& name, Ipv4Address& address) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // On any getaddrinfo error or an empty list `address` is left untouched.
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || !list) return false;
  bool found = false;
  for (addrinfo* a = list; a; a = a->ai_next) {
    // Skips non-IPv4 or short entries; the first usable one wins.
    if (a->ai_family != AF_INET || a->ai_addrlen < sizeof(sockaddr_in)) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    std::memcpy(address.bytes, &in->sin_addr.s_addr, 4);
    found = true;
    break;
  }
  ::freeaddrinfo(list);
  return found;
}

}  // namespace

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    // Closes the held descriptor first so it is not leaked when another is taken over.
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

bool TcpSocket::open() {
  close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  return fd_ >= 0;
}

void TcpSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

SocketResult TcpSocket::connect(const Ipv4Address& address, uint16_t port) {
  if (fd_ < 0) return failed(EBADF);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  std::memcpy(&to.sin_addr.s_addr, address.bytes, 4);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0) return {SocketStatus::Ready, 0, 0};
  // EINPROGRESS is the usual outcome on a non-blocking socket; pollWritable then reports when the
  // connect has finished or failed.
  if (errno == EINPROGRESS || errno == EAGAIN || errno == EINTR) return {SocketStatus::WouldBlock, 0, 0};
  return failed(errno);
}

SocketResult TcpSocket::pollWritable() { return pollOnce(fd_, POLLOUT, POLLERR | POLLHUP); }

SocketResult TcpSocket::pollReadable() { return pollOnce(fd_, POLLIN, 0); }

SocketResult TcpSocket::send(const void* data, size_t length) {
  if (fd_ < 0) return failed(EBADF);
  // MSG_NOSIGNAL makes a closed peer come back as EPIPE instead of raising SIGPIPE.
  ssize_t n = ::send(fd_, data, length, MSG_NOSIGNAL);
  if (n > 0) return {SocketStatus::Ready, static_cast<size_t>(n), 0};
  if (n < 0 && isTransient(errno)) return {SocketStatus::WouldBlock, 0, 0};
  // A send that moved 0 bytes is reported as Failed with EPIPE.
  return failed(n < 0 ? errno : EPIPE);
}

SocketResult TcpSocket::receive(void* buffer, size_t length) {
  if (fd_ < 0) return failed(EBADF);
  ssize_t n = ::recv(fd_, buffer, length, 0);
  if (n > 0) return {SocketStatus::Ready, static_cast<size_t>(n), 0};
  // recv returning 0 is the peer's orderly shutdown.
  if (n == 0) return {SocketStatus::Closed, 0, 0};
  if (isTransient(errno)) return {SocketStatus::WouldBlock, 0, 0};
  return failed(errno);
}

int TcpSocket::pendingError() const {
  if (fd_ < 0) return EBADF;
  int error = 0;
  socklen_t len = sizeof(error);
  if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
  return error;
}

namespace {

// The answer without the blocking resolver: the table's, or a dotted number's. False when the
// blocking resolver is needed.
bool answerAtOnce(const std::string& name, Ipv4Address& address, bool& found) {
  {
    // The table resolver runs with g_resolverLock held, so it must not call either setter.
    std::lock_guard<std::mutex> lock(g_resolverLock);
    if (g_resolver) {
      found = g_resolver(name, address, g_resolverUser);
      return true;
    }
  }
  in_addr numeric{};
  if (name.empty() || ::inet_pton(AF_INET, name.c_str(), &numeric) == 1) {
    found = !name.empty();
    if (found) std::memcpy(address.bytes, &numeric.s_addr, 4);
    return true;
  }
  return false;
}

BlockingHostResolver blockingResolver() {
  std::lock_guard<std::mutex> lock(g_resolverLock);
  // Hands back a copy taken under the lock, so a later sysSetBlockingResolver cannot change a
  // worker's resolver mid-call.
  if (*g_blockingResolver) return *g_blockingResolver;
  return [](const std::string& name, Ipv4Address& address) { return systemResolve(name, address); };
}

}  // namespace

void sysSetBlockingResolver(BlockingHostResolver resolver) {
  std::lock_guard<std::mutex> lock(g_resolverLock);
  *g_blockingResolver = std::move(resolver);
}

struct HostLookup::Shared {
  std::mutex lock;
  LookupStatus status = LookupStatus::Pending;
  Ipv4Address address;
};

HostLookup::HostLookup(const std::string& name) : shared_(std::make_shared<Shared>()) {
  Ipv4Address address;
  bool found = false;
  if (answerAtOnce(name, address, found)) {
    // `address` stays zero on failure; poll only hands it out when Found.
    shared_->status = found ? LookupStatus::Found : LookupStatus::Failed;
    shared_->address = address;
    return;
  }
  // fetch_add returns the earlier count. With 8 running, a ninth lookup sees 8 >= kMaxWorkers,
  // undoes its own increment and fails at once.
  if (g_workersRunning.fetch_add(1) >= kMaxWorkers) {
    g_workersRunning.fetch_sub(1);
    shared_->status = LookupStatus::Failed;
    tooManyWaiting_ = true;
    return;
  }
  try {
    // The worker holds its own reference to shared_, so destroying the HostLookup frees nothing
    // the worker still writes.
    std::thread([shared = shared_, resolve = blockingResolver(), name] {
      Ipv4Address answer;
      const bool ok = resolve(name, answer);
      {
        std::lock_guard<std::mutex> lock(shared->lock);
        shared->address = answer;
        shared->status = ok ? LookupStatus::Found : LookupStatus::Failed;
      }
      // The count drops only after the answer is published.
      g_workersRunning.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {  // no thread to be had
    // No thread was made, so the increment taken above is given back.
    g_workersRunning.fetch_sub(1);
    shared_->status = LookupStatus::Failed;
  }
}

HostLookup::~HostLookup() = default;

LookupStatus HostLookup::poll(Ipv4Address& address) {
  std::lock_guard<std::mutex> lock(shared_->lock);
  if (shared_->status == LookupStatus::Found) address = shared_->address;
  return shared_->status;
}

int HostLookup::workersRunning() { return g_workersRunning.load(); }

void sysSetHostResolver(HostResolver resolver, void* user) {
  std::lock_guard<std::mutex> lock(g_resolverLock);
  g_resolver = resolver;
  g_resolverUser = user;
}

FakeHostTable::FakeHostTable() { sysSetHostResolver(&FakeHostTable::resolve, this); }
FakeHostTable::~FakeHostTable() { sysSetHostResolver(nullptr, nullptr); }

// Every lookup counts, dotted numbers included, because the table is asked before inet_pton.
bool FakeHostTable::resolve(const std::string& name, Ipv4Address& address, void* self) {
  auto* table = static_cast<FakeHostTable*>(self);
  table->lastLookup_ = name;
  ++table->lookups_;
  auto it = table->names_.find(name);
  if (it == table->names_.end()) return false;
  address = it->second;
  return true;
}

struct HeldHostResolver::State {
  mutable std::mutex lock;
  mutable std::condition_variable changed;
  Ipv4Address answer;
  std::chrono::milliseconds limit{0};
  bool released = false;
  bool ended = false;  // the stand-in is gone: blocked lookups fail
  int started = 0;
  int finished = 0;
};

HeldHostResolver::HeldHostResolver(const Ipv4Address& answer, std::chrono::milliseconds limit)
    : state_(std::make_shared<State>()) {
  state_->answer = answer;
  state_->limit = limit;
  // Entering bumps `started` and notifies so waitStarted wakes. The wait ends on release, on
  // destruction or after `limit`, and only a release answers; e.g. with a 5 s limit and no
  // release, the lookup fails after 5 s.
  sysSetBlockingResolver([state = state_](const std::string&, Ipv4Address& address) {
    std::unique_lock<std::mutex> lock(state->lock);
    ++state->started;
    state->changed.notify_all();
    state->changed.wait_for(lock, state->limit, [&] { return state->released || state->ended; });
    const bool ok = state->released;
    if (ok) address = state->answer;
    ++state->finished;
    state->changed.notify_all();
    return ok;
  });
}

HeldHostResolver::~HeldHostResolver() {
  // Restoring getaddrinfo before setting `ended` sends later lookups to the system resolver, while
  // those already blocked wake and fail.
  sysSetBlockingResolver(nullptr);
  std::lock_guard<std::mutex> lock(state_->lock);
  state_->ended = true;
  state_->changed.notify_all();
}

void HeldHostResolver::release() {
  std::lock_guard<std::mutex> lock(state_->lock);
  // `released` is never cleared, so lookups entering later pass the wait at once.
  state_->released = true;
  state_->changed.notify_all();
}

int HeldHostResolver::started() const {
  std::lock_guard<std::mutex> lock(state_->lock);
  return state_->started;
}

int HeldHostResolver::finished() const {
  std::lock_guard<std::mutex> lock(state_->lock);
  return state_->finished;
}

bool HeldHostResolver::waitStarted(int count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(state_->lock);
  // False when fewer than `count` lookups have entered by the limit.
  return state_->changed.wait_for(lock, limit, [&] { return state_->started >= count; });
}
