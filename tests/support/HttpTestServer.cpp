/*
 * Serves scripted HTTP connections for tests on one background thread. The constructor binds and
 * listens on loopback, then hands the scripts to run(), which accepts one connection per script
 * and runs its steps through serve(). Every blocking wait goes through waitFor() or a timed
 * condition wait in slices of kSliceMs and checks expired(), so stop_ or the deadline ends the
 * thread promptly. received_, gatesOpen_ and finished_ are shared with the test thread under
 * lock_, and changed_ signals gate openings and the end of run().
 */
#include "HttpTestServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Longest single wait between checks of the stop flag and the deadline, so the destructor joins
// within about this long.
constexpr int kSliceMs = 10;
// Largest chunk handed to one send call (1 MiB).
constexpr size_t kSendPiece = size_t(1) << 20;

// Binds a fresh socket to 127.0.0.1 on a port the system picks; -1 on failure.
int bindLoopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname then reads back the port it chose.
  at.sin_port = 0;
  socklen_t len = sizeof(at);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(at.sin_port);
  return fd;
}

// Compares `b`, which must already be lower case, with `a` from offset `at`, folding only ASCII
// upper-case letters of `a`; false if `a` ends first.
bool equalsNoCase(const std::string& a, size_t at, const char* b) {
  for (size_t i = 0; b[i]; ++i) {
    if (at + i >= a.size()) return false;
    char x = a[at + i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// Bytes a whole request takes when `text` starts with it; 0 while its header block is incomplete.
size_t requestLength(const std::string& text) {
  size_t blank = text.find("\r\n\r\n");
  if (blank == std::string::npos) return 0;
  size_t length = blank + 4;
  // Walks the header lines up to the blank line; the first Content-Length line decides the length.
  for (size_t line = 0; line < blank;) {
    size_t end = text.find("\r\n", line);
    if (equalsNoCase(text, line, "content-length:")) {
      // 15 is the length of "content-length:", and strtoul skips the spaces after the colon.
      // Example: a blank line found at offset 96 gives 100 header bytes, and "Content-Length: 5"
      // makes the whole request 100 + 5 + 2 = 107 bytes.
      size_t value = std::strtoul(text.c_str() + line + 15, nullptr, 10);
      return length + value + 2;  // the client ends its form body with a CR LF it does not count
    }
    line = end + 2;
  }
  return length;
}

// Reason phrase for the status line; codes other than these three get the generic "Status".
const char* reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

// The text goes through reply(), so the request is read before answering; extraHeaders sits right
// before the blank line, so each of its headers needs its own CR LF.
ServerScript ServerScript::replyWith(const std::string& body, int status, const std::string& extraHeaders) {
  std::string text = "HTTP/1.0 " + std::to_string(status) + " " + reasonOf(status) + "\r\n";
  text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += extraHeaders;
  text += "\r\n";
  text += body;
  return reply(std::move(text));
}

HttpTestServer::HttpTestServer(std::vector<ServerScript> scripts, ServerOptions options)
    : deadline_(std::chrono::steady_clock::now() + options.deadline) {
  listenOnLoopback(options);
  startServing(std::move(scripts));
}

// makeScripts runs on the constructing thread after listenOnLoopback has set port_, so host()
// already names the bound port.
HttpTestServer::HttpTestServer(const std::function<std::vector<ServerScript>(const std::string& host)>& makeScripts,
                               ServerOptions options)
    : deadline_(std::chrono::steady_clock::now() + options.deadline) {
  listenOnLoopback(options);
  startServing(makeScripts(host()));
}

void HttpTestServer::listenOnLoopback(const ServerOptions& options) {
  // If binding fails, listenFd_ stays -1 and run() ends at once, marking the server finished with
  // no connection served.
  listenFd_ = bindLoopback(port_);
  // Set before listening so accepted connections inherit it.
  if (listenFd_ >= 0 && options.receiveBuffer > 0)
    ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof(options.receiveBuffer));
  // Allows a backlog of 8 pending connections; a listen failure also leaves listenFd_ at -1.
  if (listenFd_ >= 0 && ::listen(listenFd_, 8) != 0) {
    ::close(listenFd_);
    listenFd_ = -1;
  }
}

void HttpTestServer::startServing(std::vector<ServerScript> scripts) {
  // One received_ slot per script, sized before the thread starts so record() never indexes past
  // the end.
  received_.resize(scripts.size());
  thread_ = std::thread([this, s = std::move(scripts)]() mutable { run(std::move(s)); });
}

HttpTestServer::~HttpTestServer() {
  // stop_ makes every wait return within one slice, and the notify wakes a gate wait at once.
  stop_ = true;
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::string HttpTestServer::host(const std::string& name) const { return name + ":" + std::to_string(port_); }

void HttpTestServer::proceed() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    // A counter rather than a flag, so a proceed() made before the server reaches a gate is not
    // lost, and two calls pass two gates.
    ++gatesOpen_;
  }
  changed_.notify_all();
}

bool HttpTestServer::finish(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> guard(lock_);
  // run() sets finished_ under lock_ before notifying, so this predicate cannot miss the end.
  return changed_.wait_for(guard, limit, [this] { return finished_.load(); });
}

std::vector<std::string> HttpTestServer::requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return received_;
}

std::string HttpTestServer::request(size_t index) const {
  std::lock_guard<std::mutex> guard(lock_);
  return index < received_.size() ? received_[index] : std::string();
}

bool HttpTestServer::expired() {
  // Only the deadline sets gaveUp_; a stop requested by the destructor does not.
  if (stop_) return true;
  if (std::chrono::steady_clock::now() < deadline_) return false;
  gaveUp_ = true;
  return true;
}

int HttpTestServer::waitFor(int fd, short events) {
  if (expired()) return -1;
  pollfd p{fd, events, 0};
  int n = ::poll(&p, 1, kSliceMs);
  // A signal interruption counts as "not yet", so the caller simply polls again.
  if (n < 0) return errno == EINTR ? 0 : -1;
  return n > 0 ? 1 : 0;
}

void HttpTestServer::record(size_t index, const char* data, size_t length) {
  std::lock_guard<std::mutex> guard(lock_);
  received_[index].append(data, length);
}

void HttpTestServer::run(std::vector<ServerScript> scripts) {
  size_t next = 0;
  while (next < scripts.size() && listenFd_ >= 0) {
    int ready = waitFor(listenFd_, POLLIN);
    if (ready < 0) break;
    if (ready == 0) continue;
    // A connection that vanished before accept leaves the script for the next one.
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    // The script index is also the connection's index in received_.
    bool ok = serve(fd, scripts[next], next);
    ::close(fd);
    ++served_;
    ++next;
    // A failed step, such as a client that closed early, moves on to the next script unless time
    // is up.
    if (!ok && expired()) break;
  }
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
  {
    std::lock_guard<std::mutex> guard(lock_);
    finished_ = true;
  }
  changed_.notify_all();
}

bool HttpTestServer::serve(int fd, const ServerScript& script, size_t index) {
  for (const ServerScript::Step& step : script.steps()) {
    bool ok = true;
    switch (step.kind) {
      case ServerScript::Kind::ReadRequest: ok = readRequest(fd, index); break;
      case ServerScript::Kind::Send: ok = sendAll(fd, step.data); break;
      case ServerScript::Kind::Gate: ok = waitGate(); break;
      case ServerScript::Kind::WaitForClose: ok = waitForClose(fd, index); break;
      case ServerScript::Kind::Reset: {
        // Linger on with a zero timeout makes the close() in run() send a reset; returning here
        // skips any steps after Reset.
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
        return true;
      }
    }
    if (!ok) return false;
  }
  return true;
}

bool HttpTestServer::readRequest(int fd, size_t index) {
  std::string text;
  char buffer[65536];
  for (;;) {
    // need stays 0 until the header block is complete; after that it is the fixed total from
    // requestLength().
    size_t need = requestLength(text);
    if (need != 0 && text.size() >= need) return true;
    int ready = waitFor(fd, POLLIN);
    if (ready < 0) return false;
    if (ready == 0) continue;
    // Never read past the end of the request (the rest belongs to whatever the script does next).
    size_t want = need != 0 ? need - text.size() : sizeof(buffer);
    ssize_t n = ::recv(fd, buffer, std::min(want, sizeof(buffer)), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;  // the client closed or failed before the request was whole
    text.append(buffer, static_cast<size_t>(n));
    record(index, buffer, static_cast<size_t>(n));
  }
}

// Reads and records until recv returns 0 or fails, which both count as the close; only stop or the
// deadline count as failure.
bool HttpTestServer::waitForClose(int fd, size_t index) {
  char buffer[65536];
  for (;;) {
    int ready = waitFor(fd, POLLIN);
    if (ready < 0) return false;
    if (ready == 0) continue;
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return true;
    record(index, buffer, static_cast<size_t>(n));
  }
}

bool HttpTestServer::sendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    int ready = waitFor(fd, POLLOUT);
    if (ready < 0) return false;
    if (ready == 0) continue;
    // MSG_NOSIGNAL keeps a vanished peer from raising SIGPIPE; the failure shows in sendFailed_
    // instead.
    ssize_t n = ::send(fd, data.data() + done, std::min(kSendPiece, data.size() - done), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      sendFailed_ = true;
      return false;
    }
    done += static_cast<size_t>(n);
    bytesSent_ += static_cast<uint64_t>(n);
  }
  return true;
}

bool HttpTestServer::waitGate() {
  std::unique_lock<std::mutex> guard(lock_);
  // Waits in slices, holding lock_ between checks, so the deadline and stop flag are still seen
  // when no proceed() arrives.
  while (gatesOpen_ == 0) {
    if (expired()) return false;
    changed_.wait_for(guard, std::chrono::milliseconds(kSliceMs));
  }
  // Each gate passed uses up one proceed().
  --gatesOpen_;
  return true;
}

// Bound without listen, the port stays reserved while connections to it are refused.
RefusedPort::RefusedPort() { fd_ = bindLoopback(port_); }
RefusedPort::~RefusedPort() {
  if (fd_ >= 0) ::close(fd_);
}

int openDescriptorCount() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(dir)) {
    // Skips the "." and ".." entries.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the listing's own descriptor
}

bool pumpUntil(const std::function<void()>& step, const std::function<bool()>& done, int maxSteps) {
  for (int i = 0; i < maxSteps; ++i) {
    step();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One last check, so a condition reached after the final step still counts.
  return done();
}

}  // namespace testsupport
