// An in-process HTTP server for tests: one thread on 127.0.0.1 (a free port picked by the system)
// that serves one scripted connection after another, records every byte it receives and stops by
// itself when its scripts are done or its deadline passes. Every wait in it is bounded in time and
// checks a stop flag, so a failing client can never hang a test. Times are real (steady clock);
// the engine clock (FakeClock) is not involved.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// What the server does with one connection, in order. The connection is closed after the last step.
class ServerScript {
public:
  enum class Kind {
    ReadRequest,  // read one request: headers, then Content-Length bytes and the client's closing CR LF
    Send,         // send `data` whole
    Gate,         // wait until the test calls HttpTestServer::proceed()
    WaitForClose, // keep reading (and recording) until the client closes
    Reset,        // close at once with a reset instead of an orderly close
  };
  struct Step {
    Kind kind;
    std::string data;
  };

  ServerScript& readRequest() { return add(Kind::ReadRequest); }
  ServerScript& send(std::string data) { return add(Kind::Send, std::move(data)); }
  ServerScript& gate() { return add(Kind::Gate); }
  ServerScript& waitForClose() { return add(Kind::WaitForClose); }
  ServerScript& reset() { return add(Kind::Reset); }
  const std::vector<Step>& steps() const { return steps_; }

  // Reads the request and answers with `bytes` as they stand, then closes.
  static ServerScript reply(std::string bytes) { return ServerScript().readRequest().send(std::move(bytes)); }
  // Reads the request and answers "HTTP/1.0 <status> <reason>" with a Content-Length and `body`.
  static ServerScript replyWith(const std::string& body, int status = 200, const std::string& extraHeaders = "");

private:
  ServerScript& add(Kind kind, std::string data = {}) {
    steps_.push_back({kind, std::move(data)});
    return *this;
  }
  std::vector<Step> steps_;
};

struct ServerOptions {
  // Everything ends by then: each wait gives up once it has passed.
  std::chrono::milliseconds deadline = std::chrono::seconds(10);
  // Receive buffer of the accepted connections in bytes (0: the system's, which grows on demand).
  // A small one makes a client's send buffer fill up quickly while the script does not read.
  int receiveBuffer = 0;
};

class HttpTestServer {
public:
  // Starts listening at once; connections are served in the order the scripts are given.
  explicit HttpTestServer(std::vector<ServerScript> scripts, ServerOptions options = {});
  // Scripts that name the server's own address (a reply whose URLs point back at it): made from
  // host() once the port is bound, before the first connection is served.
  explicit HttpTestServer(const std::function<std::vector<ServerScript>(const std::string& host)>& makeScripts,
                          ServerOptions options = {});
  ~HttpTestServer();  // stops (at the next wait slice) and joins
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  uint16_t port() const { return port_; }
  // "<name>:<port>", the host text a client is given (name resolved by the test's host table).
  std::string host(const std::string& name = "127.0.0.1") const;

  // Lets the server pass one gate (now or when it reaches the next one).
  void proceed();
  // Waits (at most `limit`) until the server has finished the thread: all scripts done, or gave up.
  bool finish(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Bytes received on each connection so far, in connection order.
  std::vector<std::string> requests() const;
  std::string request(size_t index = 0) const;
  // Bytes the server has sent on all connections so far.
  uint64_t bytesSent() const { return bytesSent_.load(); }
  int connectionsServed() const { return served_.load(); }
  // True when a wait reached the deadline (the scripts did not run to their end).
  bool gaveUp() const { return gaveUp_.load(); }
  // True when a send failed because the client was gone.
  bool sendFailed() const { return sendFailed_.load(); }

private:
  void listenOnLoopback(const ServerOptions& options);
  void startServing(std::vector<ServerScript> scripts);
  void run(std::vector<ServerScript> scripts);
  bool serve(int fd, const ServerScript& script, size_t index);
  bool readRequest(int fd, size_t index);
  bool waitForClose(int fd, size_t index);
  bool sendAll(int fd, const std::string& data);
  bool waitGate();
  // Waits up to one slice for `events` on `fd`: 1 ready, 0 not yet, -1 stop or deadline.
  int waitFor(int fd, short events);
  bool expired();
  void record(size_t index, const char* data, size_t length);

  int listenFd_ = -1;
  uint16_t port_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> gaveUp_{false};
  std::atomic<bool> sendFailed_{false};
  std::atomic<bool> finished_{false};
  std::atomic<int> served_{0};
  std::atomic<uint64_t> bytesSent_{0};
  mutable std::mutex lock_;
  std::condition_variable changed_;
  int gatesOpen_ = 0;
  std::vector<std::string> received_;
  std::thread thread_;
};

// A port on 127.0.0.1 that is bound but not listening: connecting to it is refused. Held until
// destruction so no other socket takes the port meanwhile.
class RefusedPort {
public:
  RefusedPort();
  ~RefusedPort();
  RefusedPort(const RefusedPort&) = delete;
  RefusedPort& operator=(const RefusedPort&) = delete;
  uint16_t port() const { return port_; }

private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Number of open descriptors of this process (entries of /proc/self/fd, the listing's own excluded).
int openDescriptorCount();

// Calls `step` until `done` holds, at most `maxSteps` times, yielding 1 ms after a step that left
// `done` false. True when `done` held.
bool pumpUntil(const std::function<void()>& step, const std::function<bool()>& done, int maxSteps = 5000);

}  // namespace testsupport
