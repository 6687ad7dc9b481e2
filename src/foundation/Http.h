// A small HTTP/1.0 client driven one step per frame. The owner prepares a request (every request
// of the engine is a form POST with "Connection: close"), calls update() once per frame and looks
// at the state: the reply is read until the server closes, then the header block is split off the
// body. No step waits: the host lookup runs on a worker (HostLookup) whose answer the connect step
// polls, within the timeout, as the later steps poll the socket. Every message goes to the log
// callback given at construction, first character its level letter ("S", "W", "I").
//
// Outside content rules: the reply's body is capped (maxBodySize), one step reads at most
// maxReadPerStep bytes, path and query never carry blanks or control characters onto the wire
// and the host must name a port in 1..65535.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/Sockets.h"

enum HttpRequestState {
  REQ_IDLE = 0,     // no request
  REQ_CONNECT = 1,  // prepared; the steps look up the host (polling its answer) and start connecting
  REQ_SEND = 2,     // sending the request text
  REQ_RECEIVE = 3,  // receiving until the server closes
  REQ_CLOSE = 4,    // the next step splits the headers off and closes the socket
  REQ_DONE = 5,     // finished (success or failure) until setReady()
};

using HttpLogFn = std::function<void(const char* text)>;
using HttpFields = std::vector<std::pair<std::string, std::string>>;

class CHttp {
public:
  static constexpr int DEFAULT_TIMEOUT_MS = 60000;
  static constexpr int DEFAULT_PORT = 80;
  static constexpr size_t CHUNK_SIZE = 65535;
  static constexpr size_t DEFAULT_MAX_BODY_SIZE = size_t(64) << 20;
  static constexpr size_t DEFAULT_MAX_READ_PER_STEP = 16 * CHUNK_SIZE;

  explicit CHttp(HttpLogFn logFn = nullptr);
  ~CHttp();
  CHttp(const CHttp&) = delete;
  CHttp& operator=(const CHttp&) = delete;

  // Prepares a request and enters REQ_CONNECT; nothing goes on the wire before the next update().
  // A request under way is replaced (its connection closed) after a report.
  void beginRequest(const std::string& host, const std::string& path, const std::string& query,
                    const HttpFields& fields);
  // beginRequest with the single form field "upload" = data.
  void post(const std::string& host, const std::string& path, const std::string& query, const std::string& data);
  // Splits "http://host[:port]/path" and posts; any other URL is reported and changes nothing.
  void postUrl(const std::string& url, const std::string& query, const std::string& data);

  // Advances the request by at most one step.
  void update();
  bool isBusy() const { return state != REQ_IDLE; }
  bool isDone() const { return state == REQ_DONE; }
  // Ends a finished request (closing its connection if it was not finished) and returns to idle,
  // giving the body's memory back.
  void setReady();

  int getDataSize() const;
  // crcCalc of the body, seed 0; kept up to date as the bytes arrive, so it costs nothing at the end.
  uint32_t getDataCrc() const;
  // Moves the body out (for work elsewhere), leaving it empty.
  std::vector<char> takeBody();
  std::string getDataString() const { return std::string(body_.begin(), body_.end()); }
  // The reply after its header block (once split); only the client changes it, so the running
  // checksum always covers what it holds.
  const std::vector<char>& getBody() const { return body_; }
  // Test seam: the body as if these bytes had arrived (the checksum starts over).
  void setBodyForTests(const void* data, size_t length);
  // The status code of the reply's status line ("HTTP/1.x NNN ..."), 0 without one.
  int getStatusCode() const { return statusCode; }
  // True when the server closed the connection in order after sending the whole reply (every
  // body byte its Content-Length announced), within the size cap and the timeout. A time-out, an
  // error or a cut reply leave it false.
  bool isComplete() const { return complete; }
  // Reply bytes received so far, headers included (for progress displays).
  size_t getBytesReceived() const { return received_; }

  // Writes the body to `path` through a temporary file renamed into place; false (with the
  // "Cannot write to file" warning and a line naming the system's reason) when any part fails,
  // leaving `path` as it was. The update client writes its downloads on a worker of its own instead.
  bool writeToFile(const std::string& path);

  // Form encoding: digits, letters, "." and "_" stay, a blank becomes "+", every other byte "%XX".
  static std::string urlEncode(const std::string& text);
  // Splits a host text as a request connects to it: "name", or "name:port" at the first colon with
  // a decimal port of 1 to 65535; without a port, `defaultPort`. False when the port is not one.
  static bool splitHost(const std::string& hostText, int defaultPort, std::string& name, int& port);
  // The quoted file name of the reply's "Content-Disposition:" header; empty when there is none.
  std::string getFilename() const;
  void setTimeout(int milliseconds) { timeout = milliseconds; }
  void setPort(int number) { port = number; }

  // Formats into 256 characters (longer texts are cut to 255) and hands the text to the callback.
  void log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  std::string headers;     // header block of the last reply (status line included)
  std::string host;        // host name, optionally ":" and a port
  std::string path;        // without its leading "/"
  std::string query;       // without "?"
  std::string request;     // the complete request text
  size_t bytesSent = 0;
  int state = REQ_IDLE;
  TcpSocket socket;
  uint32_t startTick = 0;  // taken when the connect step began
  int timeout = DEFAULT_TIMEOUT_MS;
  int port = DEFAULT_PORT;  // used when the host names none
  HttpLogFn logFn;

  int statusCode = 0;
  bool complete = false;
  size_t maxBodySize = DEFAULT_MAX_BODY_SIZE;  // body bytes kept at most (the header block aside)
  size_t maxReadPerStep = DEFAULT_MAX_READ_PER_STEP;

private:
  void stepConnect();
  void stepSend();
  void stepReceive();
  void stepClose();
  bool timedOut(const char* where);
  // Appends received bytes, splitting the header block off as soon as its blank line arrives.
  // False when the body (everything while no header block has been found) went past `cap`: it is
  // cut to `cap` bytes.
  bool takeBytes(const char* data, size_t length, size_t cap);
  void splitHeaders(size_t cap);
  void closeSocket() { socket.close(); }
  // Extends the running checksum over body bytes it has not covered yet.
  void catchUpCrc() const;
  void resetCrc();

  std::string pendingHeaders_;  // header block found while receiving; published by the close step
  static constexpr uint64_t kNothingAnnounced = UINT64_MAX;
  bool headersFound_ = false;
  uint64_t announcedBody_ = kNothingAnnounced;  // the reply's Content-Length, once its headers came
  size_t searchFrom_ = 0;       // where the search for the blank line resumes
  size_t received_ = 0;         // reply bytes taken, headers included
  std::unique_ptr<char[]> chunk_;
  std::vector<char> body_;  // the reply after its header block (once split)
  // The checksum of body_[0, crcCovered_).
  mutable uint32_t bodyCrc_ = 0;
  mutable size_t crcCovered_ = 0;
  // The host lookup under way in REQ_CONNECT, with the name and port it is for.
  std::unique_ptr<HostLookup> lookup_;
  std::string lookupName_;
  int lookupPort_ = 0;
};
