// TCP client sockets for the HTTP client: IPv4, non-blocking from creation, close-on-exec, polled
// with a zero timeout and written with MSG_NOSIGNAL, so no call waits and a closed peer never
// raises SIGPIPE. Host names go through one lookup function that tests replace with a table
// (FakeHostTable), so no test ever depends on a resolver. A lookup that needs the system's resolver
// runs on a worker thread of its own (HostLookup), so no caller ever waits for it; tests replace
// that resolver with one that answers when they say (HeldHostResolver).
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

struct Ipv4Address {
  uint8_t bytes[4] = {0, 0, 0, 0};  // network order: 127.0.0.1 is {127, 0, 0, 1}
};

// Outcome of one poll, send or receive.
enum class SocketStatus {
  Ready,       // poll: the socket is ready; send/receive: `count` bytes moved (count > 0)
  WouldBlock,  // nothing to do now; try again at the next step
  Closed,      // receive: the peer closed the connection in order
  Failed,      // an error; `error` holds errno
};

struct SocketResult {
  SocketStatus status = SocketStatus::Failed;
  size_t count = 0;
  int error = 0;
};

// One owned socket descriptor. Moving transfers ownership; destruction closes it.
class TcpSocket {
public:
  TcpSocket() = default;
  ~TcpSocket() { close(); }
  TcpSocket(TcpSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;

  // Creates a non-blocking IPv4 stream socket (closing any held one). False with errno on failure.
  bool open();
  void close();
  bool isOpen() const { return fd_ >= 0; }
  int descriptor() const { return fd_; }

  // Starts connecting. Ready: connected at once; WouldBlock: still being made (poll for
  // writability); Failed: refused at once.
  SocketResult connect(const Ipv4Address& address, uint16_t port);
  // Zero-timeout polls. Writability fails when the socket reports an error or a hang-up (a refused
  // or reset connection); readability is Ready on data, end of stream or a pending error, which the
  // next receive reports.
  SocketResult pollWritable();
  SocketResult pollReadable();
  SocketResult send(const void* data, size_t length);
  SocketResult receive(void* buffer, size_t length);
  // The pending error of the socket (SO_ERROR), 0 when none.
  int pendingError() const;

private:
  int fd_ = -1;
};

using HostResolver = bool (*)(const std::string& name, Ipv4Address& address, void* user);
// Installs a replacement resolver for every name (dotted numbers included); null restores the
// system's.
void sysSetHostResolver(HostResolver resolver, void* user);

// The resolver a HostLookup's worker thread calls for names that are not dotted numbers; it may
// block. Tests install one with a controllable delay; an empty function restores getaddrinfo.
// The function is copied into each lookup's thread, so whatever it captures must stay valid for as
// long as the thread may run (capture shared ownership).
using BlockingHostResolver = std::function<bool(const std::string& name, Ipv4Address& address)>;
void sysSetBlockingResolver(BlockingHostResolver resolver);

enum class LookupStatus { Pending, Found, Failed };

// One host lookup that never makes its caller wait. Dotted numbers and the installed table
// resolver (sysSetHostResolver) answer at once; any other name goes to the blocking resolver on a
// detached worker thread, and poll() looks for its answer. Abandoning a lookup (destroying it
// before the answer) returns at once: the worker owns what it writes together with the lookup
// (shared ownership) and frees it whenever the resolver returns, which may be never.
class HostLookup {
public:
  // At most this many workers wait for the resolver at once; a lookup beyond them fails at once.
  static constexpr int kMaxWorkers = 8;

  explicit HostLookup(const std::string& name);
  ~HostLookup();
  HostLookup(const HostLookup&) = delete;
  HostLookup& operator=(const HostLookup&) = delete;

  // Found (with `address` set), Failed, or Pending while the resolver has not answered. Never waits.
  LookupStatus poll(Ipv4Address& address);
  // Workers still waiting for the resolver, the abandoned ones included.
  static int workersRunning();
  // True when this lookup failed at once because kMaxWorkers were already waiting.
  bool tooManyWaiting() const { return tooManyWaiting_; }

private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  bool tooManyWaiting_ = false;
};

// Test seam: while alive, only the names added to it resolve (to their address); every other name,
// dotted numbers included, fails. Add names before requests start.
class FakeHostTable {
public:
  FakeHostTable();
  ~FakeHostTable();
  FakeHostTable(const FakeHostTable&) = delete;
  FakeHostTable& operator=(const FakeHostTable&) = delete;
  void add(const std::string& name, const Ipv4Address& address) { names_[name] = address; }
  // The name of the last lookup and the number of lookups so far.
  const std::string& lastLookup() const { return lastLookup_; }
  int lookups() const { return lookups_; }

private:
  static bool resolve(const std::string& name, Ipv4Address& address, void* self);
  std::map<std::string, Ipv4Address> names_;
  std::string lastLookup_;
  int lookups_ = 0;
};

// Test seam: while alive, replaces the system's resolver for HostLookup's workers. Each lookup
// blocks until release() (then every name answers `answer`), or fails once `limit` of real time has
// passed without it, so a lookup that nothing releases never keeps a thread for good. Destruction
// restores the system's resolver and lets the lookups still blocked fail; workers that outlive this
// object only touch state they share with it.
class HeldHostResolver {
public:
  explicit HeldHostResolver(const Ipv4Address& answer, std::chrono::milliseconds limit = std::chrono::seconds(5));
  ~HeldHostResolver();
  HeldHostResolver(const HeldHostResolver&) = delete;
  HeldHostResolver& operator=(const HeldHostResolver&) = delete;
  // Lets every blocked lookup, and every later one, answer.
  void release();
  // Lookups that have entered the resolver, and those that have returned from it.
  int started() const;
  int finished() const;
  // Waits (at most `limit`) until `count` lookups have entered the resolver.
  bool waitStarted(int count, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

private:
  struct State;
  std::shared_ptr<State> state_;
};

constexpr Ipv4Address kLoopbackAddress{{127, 0, 0, 1}};
