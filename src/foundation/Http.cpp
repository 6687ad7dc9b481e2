#include "foundation/Http.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>

#include "foundation/Strings.h"
#include "platform/Clock.h"
#include "platform/ReplaceFile.h"

namespace {

const char kHex[] = "0123456789ABCDEF";

void appendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

bool isBlankOrControl(unsigned char c) { return c <= 0x20 || c == 0x7F; }

// Path and query go on the request line unencoded, except blanks and control characters: they
// would end the line early or start a header of the caller's choosing, so they are escaped.
std::string requestTarget(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (isBlankOrControl(c))
      appendEscaped(out, c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

// "1".."65535" only: digits, no sign, no blanks.
bool parsePort(const std::string& text, int& value) {
  if (text.empty() || text.size() > 5) return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > 65535) return false;
  value = v;
  return true;
}

bool equalsNoCase(const char* a, const char* b, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The decimal value of the "Content-Length:" header in a header block; false when absent or not
// a plain number.
bool contentLength(const std::string& block, uint64_t& value) {
  static const char kName[] = "content-length:";
  const size_t nameLength = sizeof(kName) - 1;
  size_t line = 0;
  while (line < block.size()) {
    size_t end = block.find("\r\n", line);
    if (end == std::string::npos) end = block.size();
    if (end - line > nameLength && equalsNoCase(block.data() + line, kName, nameLength)) {
      size_t i = line + nameLength;
      while (i < end && (block[i] == ' ' || block[i] == '\t')) ++i;
      uint64_t v = 0;
      size_t digits = 0;
      for (; i < end && block[i] >= '0' && block[i] <= '9' && digits < 18; ++i, ++digits) v = v * 10 + (block[i] - '0');
      if (digits == 0) return false;
      value = v;
      return true;
    }
    line = end + 2;
  }
  return false;
}

// "HTTP/<version> <3 digits>" at the start of the block; 0 otherwise.
int parseStatusCode(const std::string& block) {
  if (block.compare(0, 5, "HTTP/") != 0) return 0;
  size_t blank = block.find(' ');
  size_t lineEnd = block.find("\r\n");
  if (blank == std::string::npos || blank > lineEnd || blank + 4 > block.size()) return 0;
  int code = 0;
  for (size_t i = blank + 1; i < blank + 4; ++i) {
    if (block[i] < '0' || block[i] > '9') return 0;
    code = code * 10 + (block[i] - '0');
  }
  if (blank + 4 < block.size() && block[blank + 4] != ' ' && block[blank + 4] != '\r') return 0;
  return code;
}

}  // namespace

CHttp::CHttp(HttpLogFn logFn) : logFn(std::move(logFn)) {}

CHttp::~CHttp() { closeSocket(); }

void CHttp::log(const char* fmt, ...) {
  char text[256];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof(text), fmt, args);
  va_end(args);
  if (logFn) logFn(text);
}

std::string CHttp::urlEncode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      appendEscaped(out, c);
  }
  return out;
}

void CHttp::beginRequest(const std::string& hostText, const std::string& pathText, const std::string& queryText,
                         const HttpFields& fields) {
  if (isBusy()) log("SCHttp: Starting another request before this one is finished!\n");
  // The replaced request's connection would otherwise stay open until the next one closes.
  closeSocket();
  lookup_.reset();
  host = hostText;
  path = pathText;
  query = queryText;
  state = REQ_CONNECT;
  std::vector<char>().swap(body_);
  resetCrc();
  headers.clear();
  statusCode = 0;
  complete = false;
  pendingHeaders_.clear();
  headersFound_ = false;
  announcedBody_ = kNothingAnnounced;
  searchFrom_ = 0;
  received_ = 0;

  request = fields.empty() ? "GET /" : "POST /";
  request += requestTarget(path);
  if (!query.empty()) {
    request += '?';
    request += requestTarget(query);
  }
  request += " HTTP/1.0\r\n";
  request += "Host: " + host + "\r\n";
  request += "Connection: close\r\n";
  if (!fields.empty()) {
    std::string form;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i) form += '&';
      form += fields[i].first;
      form += '=';
      form += urlEncode(fields[i].second);
    }
    request += "Content-Type: application/x-www-form-urlencoded\r\n";
    request += "Content-Length: " + std::to_string(form.size()) + "\r\n";
    request += "\r\n";
    request += form;
    request += "\r\n";
  } else {
    request += "\r\n";
  }
  bytesSent = 0;
}

void CHttp::post(const std::string& hostText, const std::string& pathText, const std::string& queryText,
                 const std::string& data) {
  beginRequest(hostText, pathText, queryText, {{"upload", data}});
}

bool CHttp::splitHost(const std::string& hostText, int defaultPort, std::string& name, int& port) {
  const size_t colon = hostText.find(':');
  name = hostText.substr(0, colon);
  if (colon != std::string::npos) return parsePort(hostText.substr(colon + 1), port);
  port = defaultPort;
  return port >= 1 && port <= 65535;
}

void CHttp::postUrl(const std::string& url, const std::string& queryText, const std::string& data) {
  static constexpr std::string_view kScheme = "http://";
  if (url.compare(0, kScheme.size(), kScheme) != 0) {
    log("SUnrecognized URL '%s'\n", url.c_str());
    return;
  }
  std::string rest = url.substr(kScheme.size());
  size_t slash = rest.find('/');
  if (slash == std::string::npos)
    post(rest, "", queryText, data);
  else
    post(rest.substr(0, slash), rest.substr(slash + 1), queryText, data);
}

void CHttp::update() {
  switch (state) {
    case REQ_IDLE:
    case REQ_DONE:
      break;
    case REQ_CONNECT:
      stepConnect();
      break;
    case REQ_SEND:
      stepSend();
      break;
    case REQ_RECEIVE:
      stepReceive();
      break;
    case REQ_CLOSE:
      stepClose();
      break;
    default:
      log("SCHttp: Unknown state %d!\n", state);
      break;
  }
}

void CHttp::stepConnect() {
  if (!lookup_) {
    startTick = sysTickCount();
    if (!socket.open()) {
      log("SHttp: unable to create socket\n");
      state = REQ_DONE;
      return;
    }
    std::string name;
    int number = 0;
    if (!splitHost(host, port, name, number)) {
      if (host.find(':') != std::string::npos)
        log("WHttp: Invalid port in host '%s'\n", host.c_str());
      else
        log("WHttp: Invalid port %d\n", port);
      closeSocket();
      state = REQ_DONE;
      return;
    }
    log("IHttp: Looking up host '%s'\n", host.c_str());
    // A name with blanks or control characters would also end up in the Host header: refuse it here,
    // before anything is sent.
    bool nameOk = !name.empty() && std::none_of(name.begin(), name.end(), [](char c) {
      return isBlankOrControl(static_cast<unsigned char>(c));
    });
    if (!nameOk) {
      log("WHttp: Unable to locate host %s\n", name.c_str());
      closeSocket();
      state = REQ_DONE;
      return;
    }
    // The system's resolver may take seconds (or never answer): it runs on a worker, and this step
    // and the next ones only look for its answer, within the timeout.
    lookup_ = std::make_unique<HostLookup>(name);
    lookupName_ = name;
    lookupPort_ = number;
  } else if (const uint32_t elapsed = sysTickCount() - startTick; static_cast<int64_t>(elapsed) > timeout) {
    log("SConnection Timed out in CONNECT at %d ms\n", static_cast<int>(std::min<uint32_t>(elapsed, INT_MAX)));
    log("WHttp: Unable to locate host %s\n", lookupName_.c_str());
    lookup_.reset();  // abandoned: its worker ends on its own
    closeSocket();
    state = REQ_DONE;
    return;
  }
  Ipv4Address address;
  const LookupStatus found = lookup_->poll(address);
  if (found == LookupStatus::Pending) return;
  const bool tooManyWaiting = lookup_->tooManyWaiting();
  lookup_.reset();
  if (found == LookupStatus::Failed) {
    log("WHttp: Unable to locate host %s\n", lookupName_.c_str());
    if (tooManyWaiting)
      log("WHttp: '%s' not looked up: %d host lookups are still waiting for the resolver\n", lookupName_.c_str(),
          HostLookup::kMaxWorkers);
    closeSocket();
    state = REQ_DONE;
    return;
  }
  const int number = lookupPort_;
  log("IHost %d.%d.%d.%d:%d\n", address.bytes[0], address.bytes[1], address.bytes[2], address.bytes[3], number);
  SocketResult r = socket.connect(address, static_cast<uint16_t>(number));
  if (r.status == SocketStatus::Failed) {
    log("WHttp: connect failed\n");
    closeSocket();
    state = REQ_DONE;
    return;
  }
  state = REQ_SEND;
}

bool CHttp::timedOut(const char* where) {
  uint32_t elapsed = sysTickCount() - startTick;
  if (static_cast<int64_t>(elapsed) <= static_cast<int64_t>(timeout)) return false;
  log("SConnection Timed out in %s at %d ms\n", where, static_cast<int>(std::min<uint32_t>(elapsed, INT_MAX)));
  state = REQ_CLOSE;
  return true;
}

void CHttp::stepSend() {
  if (timedOut("SEND")) return;
  SocketResult poll = socket.pollWritable();
  if (poll.status == SocketStatus::WouldBlock) return;  // still connecting, or the buffer is full
  if (poll.status == SocketStatus::Failed) {
    // Before the first byte this is the connection itself failing (refused, unreachable).
    if (bytesSent == 0) log("WHttp: connect failed\n");
    state = REQ_CLOSE;
    return;
  }
  SocketResult sent = socket.send(request.data() + bytesSent, request.size() - bytesSent);
  if (sent.status == SocketStatus::WouldBlock) return;  // the send buffer is full: next step
  if (sent.status != SocketStatus::Ready) {
    log("SNETWORK ERROR - REQ_SEND\n");
    state = REQ_CLOSE;
    return;
  }
  bytesSent += sent.count;
  if (bytesSent >= request.size()) state = REQ_RECEIVE;
}

bool CHttp::takeBytes(const char* data, size_t length, size_t cap) {
  body_.insert(body_.end(), data, data + length);
  received_ += length;
  if (!headersFound_) splitHeaders(cap);
  bool kept = true;
  if (body_.size() > cap) {
    received_ -= body_.size() - cap;
    body_.resize(cap);
    kept = false;
  }
  // The checksum follows the body as it grows, so the end of a large download costs nothing more.
  // Until the header block is split off, the bytes may still be headers: they are summed only if
  // the reply turns out to have none (getDataCrc catches up then).
  if (headersFound_) catchUpCrc();
  return kept;
}

void CHttp::catchUpCrc() const {
  while (crcCovered_ < body_.size()) {
    const int piece = static_cast<int>(std::min<size_t>(body_.size() - crcCovered_, size_t(1) << 30));
    bodyCrc_ = crcCalc(body_.data() + crcCovered_, piece, bodyCrc_);
    crcCovered_ += static_cast<size_t>(piece);
  }
}

void CHttp::resetCrc() {
  crcCovered_ = 0;
  bodyCrc_ = 0;
}

void CHttp::splitHeaders(size_t cap) {
  static const char kBlankLine[] = "\r\n\r\n";
  auto from = body_.begin() + static_cast<std::ptrdiff_t>(searchFrom_);
  auto at = std::search(from, body_.end(), kBlankLine, kBlankLine + 4);
  if (at == body_.end()) {
    searchFrom_ = body_.size() >= 3 ? body_.size() - 3 : 0;
    return;
  }
  // The header block ends with the last header line's CR LF; the blank line goes with it.
  pendingHeaders_.assign(body_.begin(), at + 2);
  body_.erase(body_.begin(), at + 4);
  resetCrc();  // what stays is at most the last chunk's tail
  headersFound_ = true;
  if (!contentLength(pendingHeaders_, announcedBody_)) announcedBody_ = kNothingAnnounced;
  else if (announcedBody_ <= cap)
    body_.reserve(static_cast<size_t>(announcedBody_));
}

void CHttp::stepReceive() {
  if (timedOut("RECEIVE")) return;
  SocketResult poll = socket.pollReadable();
  if (poll.status == SocketStatus::WouldBlock) return;
  if (poll.status == SocketStatus::Failed) {
    state = REQ_CLOSE;
    return;
  }
  if (!chunk_) chunk_ = std::make_unique<char[]>(CHUNK_SIZE);
  // INT_MAX keeps the body size within what getDataSize reports.
  const size_t cap = std::min<size_t>(maxBodySize, INT_MAX);
  size_t readThisStep = 0;
  for (;;) {
    SocketResult r = socket.receive(chunk_.get(), CHUNK_SIZE);
    if (r.status == SocketStatus::WouldBlock) return;
    if (r.status == SocketStatus::Closed) {
      // An orderly close before the announced body arrived whole still cuts the reply.
      complete = !headersFound_ || announcedBody_ == kNothingAnnounced || body_.size() >= announcedBody_;
      state = REQ_CLOSE;
      return;
    }
    if (r.status == SocketStatus::Failed) {
      state = REQ_CLOSE;
      return;
    }
    if (!takeBytes(chunk_.get(), r.count, cap)) {
      log("SHttp: reply larger than %d bytes, cut\n", static_cast<int>(cap));
      state = REQ_CLOSE;
      return;
    }
    readThisStep += r.count;
    // A short chunk means the data waiting is read; a full one means more may be waiting, but one
    // step never reads more than its share so a fast server cannot stall a frame.
    if (r.count < CHUNK_SIZE || readThisStep >= maxReadPerStep) return;
  }
}

void CHttp::stepClose() {
  if (headersFound_) {
    headers = std::move(pendingHeaders_);
    pendingHeaders_.clear();
    statusCode = parseStatusCode(headers);
  }
  closeSocket();
  state = REQ_DONE;
}

void CHttp::setReady() {
  if (state != REQ_DONE) log("SCHttp::setReady - state not REQ_DONE! %d\n", state);
  closeSocket();
  lookup_.reset();
  headers.clear();
  host.clear();
  path.clear();
  query.clear();
  request.clear();
  headersFound_ = false;
  statusCode = 0;
  complete = false;
  // A download's buffer (up to the size cap) is given back, not kept for the next request.
  std::vector<char>().swap(body_);
  std::string().swap(pendingHeaders_);
  resetCrc();
  state = REQ_IDLE;
}

int CHttp::getDataSize() const { return static_cast<int>(std::min<size_t>(body_.size(), INT_MAX)); }

uint32_t CHttp::getDataCrc() const {
  catchUpCrc();
  return bodyCrc_;
}

void CHttp::setBodyForTests(const void* data, size_t length) {
  const char* bytes = static_cast<const char*>(data);
  body_.assign(bytes, bytes + length);
  resetCrc();
}

std::vector<char> CHttp::takeBody() {
  std::vector<char> out;
  out.swap(body_);
  resetCrc();
  return out;
}

bool CHttp::writeToFile(const std::string& target) {
  std::string error;
  if (!sysReplaceFile(target, body_.data(), body_.size(), &error)) {
    log("WCannot write to file '%s'\n", target.c_str());
    log("W'%s' not written: %s\n", target.c_str(), error.c_str());
    return false;
  }
  return true;
}

std::string CHttp::getFilename() const {
  static constexpr std::string_view kHeader = "Content-Disposition:";
  static constexpr std::string_view kKey = "filename=\"";
  size_t at = headers.find(kHeader);
  if (at == std::string::npos) return "";
  size_t lineEnd = headers.find("\r\n", at);
  if (lineEnd == std::string::npos) lineEnd = headers.size();
  size_t key = headers.find(kKey, at);
  if (key == std::string::npos || key >= lineEnd) return "";
  size_t start = key + kKey.size();
  size_t quote = headers.find('"', start);
  if (quote == std::string::npos || quote > lineEnd) return "";
  return headers.substr(start, quote - start);
}
