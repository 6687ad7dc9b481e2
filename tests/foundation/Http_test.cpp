// The HTTP client: request bytes, form encoding, the step machine against a scripted loopback
// server, time-outs on the fake clock, size bounds and descriptor hygiene. Host names resolve
// through a table to 127.0.0.1 only.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "foundation/Http.h"
#include "foundation/Strings.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "support/HttpTestServer.h"

using testsupport::HttpTestServer;
using testsupport::openDescriptorCount;
using testsupport::RefusedPort;
using testsupport::ServerOptions;
using testsupport::ServerScript;

namespace {

// Every request that carries form fields sends this line; the field-less requests below, which
// become GETs, leave it out.
const char kFormHeaders[] = "Content-Type: application/x-www-form-urlencoded\r\n";

// Reads the file as raw bytes. If the file cannot be opened, the stream stays empty and the result
// is an empty string, which fails the comparisons below.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Bytes 0..255 repeated, so a misplaced or lost chunk shows.
std::string pattern(size_t length, unsigned seed = 0) {
  std::string out(length, '\0');
  // Since 7 is odd, i*7 modulo 256 visits all 256 byte values before repeating, and seed shifts
  // the whole cycle. For example, i = 1 and seed = 3 give 10. The i/65535 term adds one more every
  // 65535 bytes, so two copies of the cycle a multiple of 256 bytes apart still differ.
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<char>((i * 7 + seed + i / 65535) & 0xFF);
  return out;
}

// Each test gets a fresh client whose log callback appends every report to messages, and a host
// table that answers lookups from the tests instead of the system resolver.
class HttpTest : public ::testing::Test {
protected:
  HttpTest() {
    // Only these two names resolve, both to loopback. Any other name, such as nowhere.test, fails
    // its lookup.
    hosts.add("updates.test", kLoopbackAddress);
    hosts.add("host", kLoopbackAddress);
  }

  // Steps the client until `done` holds (bounded).
  template <class Done>
  bool drive(CHttp& client, Done done, int maxSteps = 5000) {
    // Calls update() once per pump and stops as soon as done returns true. It returns false if
    // maxSteps pass first, so a stuck state machine fails the test instead of hanging.
    return testsupport::pumpUntil([&] { client.update(); }, done, maxSteps);
  }
  template <class Done>
  bool drive(Done done, int maxSteps = 5000) {
    return drive(http, done, maxSteps);
  }
  bool runToDone() { return drive([&] { return http.isDone(); }); }
  // Compares with the raw state field, so it can wait for any state the client passes through, not
  // only the final one.
  bool reachState(int state) { return drive([&] { return http.state == state; }); }

  // Matches a whole message exactly, including its level letter and trailing newline.
  bool logged(const std::string& text) const {
    return std::find(messages.begin(), messages.end(), text) != messages.end();
  }
  // Messages of levels S and W, which a clean exchange never produces.
  std::vector<std::string> problems() const {
    std::vector<std::string> out;
    for (const std::string& m : messages)
      if (!m.empty() && (m[0] == 'S' || m[0] == 'W')) out.push_back(m);
    return out;
  }
  std::string body() const { return http.getDataString(); }

  // Members are built in declaration order and destroyed in reverse. So hosts and messages exist
  // before http's callback can fire and outlive it.
  FakeHostTable hosts;
  std::vector<std::string> messages;
  CHttp http{[this](const char* text) { messages.emplace_back(text); }};
};

// --- Request text ------------------------------------------------------------------------------

TEST_F(HttpTest, ConstructedIdleWithDefaults) {
  EXPECT_EQ(http.state, REQ_IDLE);
  EXPECT_FALSE(http.isBusy());
  EXPECT_FALSE(http.isDone());
  EXPECT_EQ(http.timeout, 60000);
  EXPECT_EQ(http.port, 80);
  EXPECT_EQ(http.getDataSize(), 0);
  EXPECT_FALSE(http.socket.isOpen());
  // A step taken while idle changes nothing and reports nothing.
  http.update();
  EXPECT_EQ(http.state, REQ_IDLE);
  EXPECT_TRUE(messages.empty());
}

TEST_F(HttpTest, RequestTextsAreExact) {
  struct Case {
    const char* what;
    std::function<void(CHttp&)> make;
    std::string expected;
  };
  const std::string close = "Connection: close\r\n";
  // Content-Length counts only the form body, not the CRLF after it. Worked example for the first
  // case: "upload=" is 7 bytes, and the encoded "<xml>a b</xml>" is %3C xml %3E a + b %3C %2F xml
  // %3E, which is 24 bytes, so 31 in all. The second case is "upload=" alone, 7 bytes, and
  // a=x&b=y+z gives 9. Without fields the request is a GET with no body at all.
  const Case cases[] = {
      {"update request", [](CHttp& h) { h.post("updates.test", "update/update.php", "", "<xml>a b</xml>"); },
       "POST /update/update.php HTTP/1.0\r\nHost: updates.test\r\n" + close + kFormHeaders +
           "Content-Length: 31\r\n\r\nupload=%3Cxml%3Ea+b%3C%2Fxml%3E\r\n"},
      {"download of a URL", [](CHttp& h) { h.postUrl("http://files.test/f/a.bin", "", ""); },
       "POST /f/a.bin HTTP/1.0\r\nHost: files.test\r\n" + close + kFormHeaders +
           "Content-Length: 7\r\n\r\nupload=\r\n"},
      {"two fields", [](CHttp& h) { h.beginRequest("h", "p", "", {{"a", "x"}, {"b", "y z"}}); },
       "POST /p HTTP/1.0\r\nHost: h\r\n" + close + kFormHeaders + "Content-Length: 9\r\n\r\na=x&b=y+z\r\n"},
      {"no fields, with query", [](CHttp& h) { h.beginRequest("h", "p/q.php", "a=1&b", {}); },
       "GET /p/q.php?a=1&b HTTP/1.0\r\nHost: h\r\n" + close + "\r\n"},
      {"URL with port and query", [](CHttp& h) { h.postUrl("http://host:8080/p/q", "k=v", "d"); },
       "POST /p/q?k=v HTTP/1.0\r\nHost: host:8080\r\n" + close + kFormHeaders +
           "Content-Length: 8\r\n\r\nupload=d\r\n"},
      {"URL without a path", [](CHttp& h) { h.postUrl("http://bare", "", "x"); },
       "POST / HTTP/1.0\r\nHost: bare\r\n" + close + kFormHeaders + "Content-Length: 8\r\n\r\nupload=x\r\n"},
      {"path and query are not form-encoded", [](CHttp& h) { h.beginRequest("h", "a/b~c.d-e", "x=%41+y", {}); },
       "GET /a/b~c.d-e?x=%41+y HTTP/1.0\r\nHost: h\r\n" + close + "\r\n"},
      {"blanks and control characters never reach the wire",
       [](CHttp& h) { h.beginRequest("h", "a b\r\nX-Evil: 1", std::string("q=\r\n\tz\x7F", 7), {}); },
       "GET /a%20b%0D%0AX-Evil:%201?q=%0D%0A%09z%7F HTTP/1.0\r\nHost: h\r\n" + close + "\r\n"},
  };
  // Each case uses its own client with no log callback, so no state carries over from one case to
  // the next.
  for (const Case& c : cases) {
    CHttp client;
    c.make(client);
    EXPECT_EQ(client.request, c.expected) << c.what;
    EXPECT_EQ(client.state, REQ_CONNECT) << c.what;
    EXPECT_EQ(client.bytesSent, 0u) << c.what;
    // Building a request only fills in the text and moves to REQ_CONNECT; the lookup, the connect
    // and the sending all wait for later steps.
    EXPECT_FALSE(client.socket.isOpen()) << c.what << ": nothing happens before update()";
  }
}

TEST_F(HttpTest, PostUrlSplitsHostPathAndPort) {
  http.postUrl("http://host:8080/p/q", "k=v", "d");
  // The port stays part of the host string, which is also what the Host header carries; it is
  // split off only at the connect step.
  EXPECT_EQ(http.host, "host:8080");
  EXPECT_EQ(http.path, "p/q");
  EXPECT_EQ(http.query, "k=v");
  // The first postUrl left the client in REQ_CONNECT. Without this reset, the second call would be
  // reported as starting a request over an unfinished one.
  http.setReady();
  http.postUrl("http://bare", "", "");
  EXPECT_EQ(http.host, "bare");
  EXPECT_EQ(http.path, "");
}

TEST_F(HttpTest, UnrecognisedUrlChangesNothing) {
  for (const char* url : {"https://host/a.lumarch", "HTTP://host/a", "ftp://host/a", "host/a", ""}) {
    messages.clear();
    http.postUrl(url, "", "data");
    EXPECT_EQ(messages, std::vector<std::string>{"SUnrecognized URL '" + std::string(url) + "'\n"});
    EXPECT_EQ(http.state, REQ_IDLE);
    // A refused URL leaves no request text behind and the state stays idle, so a later update()
    // does nothing.
    EXPECT_TRUE(http.request.empty());
  }
}

TEST_F(HttpTest, UrlEncodeTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"a-b~c/d", "a%2Db%7Ec%2Fd"},
      {"AZaz09._", "AZaz09._"},
      {"a b  c", "a+b++c"},
      {"+&=%?#", "%2B%26%3D%25%3F%23"},
      {std::string("\0\n\r\x7F\xFF", 5), "%00%0A%0D%7F%FF"},
      {"\xC3\xA9", "%C3%A9"},
      {"<xml>", "%3Cxml%3E"},
  };
  // Letters, digits, '.' and '_' pass unchanged, and a space becomes '+'. Every other byte,
  // including '-', '~' and '/', becomes %XX with upper-case hex, and bytes of 0x80 and above are
  // encoded as unsigned values.
  for (const auto& [in, out] : cases) EXPECT_EQ(CHttp::urlEncode(in), out) << in;
}

TEST_F(HttpTest, LogTextsAreCutTo255Characters) {
  // Long enough that the report is cut off: the 255 characters end inside the URL, so the closing
  // quote and the newline are lost.
  std::string url(400, 'u');
  http.postUrl(url, "", "");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].size(), 255u);
  EXPECT_EQ(messages[0], ("SUnrecognized URL '" + url).substr(0, 255));
  // With no callback the reports are dropped. The refused URL and the later step must still not
  // crash.
  CHttp silent;  // no callback: reports go nowhere
  silent.postUrl(url, "", "");
  silent.update();
}

TEST_F(HttpTest, MisuseIsReportedAndSurvived) {
  // 42 is not a state the client knows. The step reports it and changes nothing else.
  http.state = 42;
  http.update();
  EXPECT_EQ(messages, std::vector<std::string>{"SCHttp: Unknown state 42!\n"});

  messages.clear();
  http.state = REQ_IDLE;
  http.post("h", "p", "q", "d");
  // Posting over a busy request reports it and then replaces it; the path and query of the first
  // request do not survive.
  http.post("h", "p2", "", "d");
  EXPECT_EQ(messages, std::vector<std::string>{"SCHttp: Starting another request before this one is finished!\n"});
  EXPECT_EQ(http.path, "p2");
  EXPECT_EQ(http.query, "");

  messages.clear();
  // The number in the report is the state at the time of the call, here REQ_CONNECT left by post.
  // Even so, setReady resets every field and returns to idle.
  http.setReady();
  EXPECT_EQ(messages, std::vector<std::string>{"SCHttp::setReady - state not REQ_DONE! 1\n"});
  EXPECT_EQ(http.state, REQ_IDLE);
  EXPECT_TRUE(http.host.empty() && http.path.empty() && http.query.empty() && http.request.empty());
}

TEST_F(HttpTest, GetFilenameReadsTheQuotedNameOfItsOwnLine) {
  // A name counts only when it is quoted and its quotes close on the Content-Disposition line
  // itself. A filename= on another header, a quote still open at the line end, an unquoted value
  // or a missing closing quote all give an empty name.
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/1.0 200 OK\r\nContent-Disposition: attachment; filename=\"a.lumarch\"\r\n", "a.lumarch"},
      {"Content-Disposition: filename=\"\"\r\n", ""},
      {"HTTP/1.0 200 OK\r\nContent-Type: x\r\n", ""},
      {"Content-Disposition: attachment\r\nX: filename=\"b\"\r\n", ""},
      {"Content-Disposition: filename=\"abc\r\nX: \"\r\n", ""},
      {"Content-Disposition: filename=abc\r\n", ""},
      {"Content-Disposition: filename=\"last", ""},
  };
  for (const auto& [block, name] : cases) {
    http.headers = block;
    EXPECT_EQ(http.getFilename(), name) << block;
  }
}

TEST_F(HttpTest, CrcAndSizeOfTheBody) {
  // Each body set in place of a reply, after the checksum of the one before was taken: shorter,
  // as long with other bytes, longer, empty.
  for (const std::string& data : {pattern(1000), pattern(10), pattern(10, 3), pattern(3000, 7), std::string()}) {
    // The bodies follow each other on one client, so a checksum cached from the previous body
    // would show up. The two 10-byte bodies differ only in their bytes, not in their length.
    http.setBodyForTests(data.data(), data.size());
    EXPECT_EQ(http.getDataSize(), static_cast<int>(data.size()));
    // The expected checksum is crcCalc over the whole body with a start value of 0.
    EXPECT_EQ(http.getDataCrc(), crcCalc(data.data(), static_cast<int>(data.size()), 0)) << data.size();
    EXPECT_EQ(http.getDataString(), data);
  }
}

TEST_F(HttpTest, WriteToFileReportsSuccessAndFailure) {
  std::string data = pattern(3000, 5);
  http.setBodyForTests(data.data(), data.size());
  EXPECT_TRUE(http.writeToFile("written.bin"));
  EXPECT_EQ(readFile("written.bin"), data);
  // A shorter second body must leave no bytes of the first file behind.
  http.setBodyForTests("nnn", 3);
  EXPECT_TRUE(http.writeToFile("written.bin"));
  EXPECT_EQ(readFile("written.bin"), "nnn");
  EXPECT_TRUE(messages.empty());

  // A missing folder fails the write and gives two W reports: the general one, then the cause from
  // the temporary-file step with the system's error text.
  EXPECT_FALSE(http.writeToFile("no_such_folder/x.bin"));
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "WCannot write to file 'no_such_folder/x.bin'\n",
                          "W'no_such_folder/x.bin' not written: cannot create temporary file: No such file or directory\n"}));
  FileStatus st;
  // The failed write must not have created the missing folder.
  EXPECT_FALSE(sysFileStat("no_such_folder", st));
}

// --- Connect step ------------------------------------------------------------------------------

TEST_F(HttpTest, ConnectStepRefusesBadHostsAndPortsWithoutASocket) {
  struct Case {
    std::string host;
    int port;
    std::string message;
    bool lookedUp;
  };
  // lookedUp says whether the host table was asked. Names with blanks or control characters, an
  // empty name before the colon, and any bad port are refused before a lookup. A valid port, as in
  // nowhere.test:81, is stripped first, so the lookup sees only the name.
  const Case cases[] = {
      {"nowhere.test", 80, "WHttp: Unable to locate host nowhere.test\n", true},
      {"nowhere.test:81", 80, "WHttp: Unable to locate host nowhere.test\n", true},
      {"bad host", 80, "WHttp: Unable to locate host bad host\n", false},
      {"host\r\nX-Evil", 80, "WHttp: Unable to locate host host\r\nX-Evil\n", false},
      {"host\r\nX-Evil: 1", 80, "WHttp: Invalid port in host 'host\r\nX-Evil: 1'\n", false},
      {":80", 80, "WHttp: Unable to locate host \n", false},
      {"host:0", 80, "WHttp: Invalid port in host 'host:0'\n", false},
      {"host:65536", 80, "WHttp: Invalid port in host 'host:65536'\n", false},
      {"host:", 80, "WHttp: Invalid port in host 'host:'\n", false},
      {"host:8o", 80, "WHttp: Invalid port in host 'host:8o'\n", false},
      {"host:+80", 80, "WHttp: Invalid port in host 'host:+80'\n", false},
      {"host: 80", 80, "WHttp: Invalid port in host 'host: 80'\n", false},
      {"host:99999999999", 80, "WHttp: Invalid port in host 'host:99999999999'\n", false},
      {"host", 0, "WHttp: Invalid port 0\n", false},
      {"host", 65536, "WHttp: Invalid port 65536\n", false},
      {"host", -1, "WHttp: Invalid port -1\n", false},
  };
  // Counting open descriptors before and after shows that none of the refusals opened a socket and
  // left it open.
  int before = openDescriptorCount();
  for (const Case& c : cases) {
    messages.clear();
    int lookups = hosts.lookups();
    // The port field only applies when the host string names no port. Values outside 1 to 65535
    // are refused with their number.
    http.port = c.port;
    http.post(c.host, "p", "", "d");
    http.update();
    EXPECT_EQ(http.state, REQ_DONE) << c.host;
    EXPECT_FALSE(http.socket.isOpen()) << c.host;
    EXPECT_TRUE(logged(c.message)) << c.host << " logged " << ::testing::PrintToString(messages);
    EXPECT_EQ(hosts.lookups() != lookups, c.lookedUp) << c.host;
    EXPECT_EQ(http.getDataSize(), 0);
    // Each case ends in REQ_DONE, so setReady returns to idle without a misuse report.
    http.setReady();
  }
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(HttpTest, RefusedPortEndsDoneWithConnectFailure) {
  // A port on which nothing listens, so the connect attempt itself fails, after the lookup has
  // succeeded.
  RefusedPort refused;
  int before = openDescriptorCount();
  http.post("host:" + std::to_string(refused.port()), "f/a.bin", "", "");
  ASSERT_TRUE(runToDone());
  EXPECT_TRUE(logged("WHttp: connect failed\n")) << ::testing::PrintToString(messages);
  EXPECT_EQ(http.getDataSize(), 0);
  // A refused connection gives no body and is not complete, so a caller cannot take it for an
  // empty success.
  EXPECT_FALSE(http.isComplete());
  EXPECT_FALSE(http.socket.isOpen());
  EXPECT_EQ(openDescriptorCount(), before);
}

// --- Exchanges with the loopback server ---------------------------------------------------------

TEST_F(HttpTest, NormalExchangeTakesOneStepPerState) {
  HttpTestServer server({ServerScript::replyWith("hello body", 200, "X-Test: 1\r\n")});
  http.post(server.host("updates.test"), "update/update.php", "", "<xml/>");
  // With the host table, the first step reports the lookup and the resolved address and port.
  http.update();
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(messages, (std::vector<std::string>{"IHttp: Looking up host 'updates.test:" + port + "'\n",
                                                "IHost 127.0.0.1:" + port + "\n"}));
  EXPECT_EQ(hosts.lastLookup(), "updates.test");
  // Records each state as it changes, starting from the state before and after the first step, so
  // the test can compare the order in which the states were passed.
  std::vector<int> states{REQ_CONNECT, http.state};
  ASSERT_TRUE(drive([&] {
    if (http.state != states.back()) states.push_back(http.state);
    return http.isDone();
  }));
  EXPECT_EQ(states, (std::vector<int>{REQ_CONNECT, REQ_SEND, REQ_RECEIVE, REQ_CLOSE, REQ_DONE}));
  // Waits until the server has run its script, so the request it captured can be compared byte for
  // byte with the one sent.
  ASSERT_TRUE(server.finish());
  EXPECT_EQ(server.request(0), http.request);
  // The header block ends with the last header's CRLF; the blank line is not part of it. replyWith
  // adds Content-Length: 10 ahead of the extra header.
  EXPECT_EQ(http.headers, "HTTP/1.0 200 OK\r\nContent-Length: 10\r\nX-Test: 1\r\n");
  EXPECT_EQ(body(), "hello body");
  EXPECT_EQ(http.getStatusCode(), 200);
  EXPECT_TRUE(http.isComplete());
  EXPECT_EQ(http.getDataCrc(), crcCalc("hello body", 10, 0));
  EXPECT_FALSE(http.socket.isOpen());
  EXPECT_TRUE(problems().empty()) << ::testing::PrintToString(problems());

  // Further steps in REQ_DONE keep the state and the results until setReady clears them.
  http.update();
  EXPECT_EQ(http.state, REQ_DONE) << "done stays done";
  http.setReady();
  EXPECT_EQ(http.state, REQ_IDLE);
  EXPECT_TRUE(http.headers.empty() && http.getBody().empty() && http.request.empty());
  EXPECT_EQ(http.getStatusCode(), 0);
}

TEST_F(HttpTest, PortFieldAppliesWhenTheHostNamesNone) {
  HttpTestServer server({ServerScript::replyWith("x")});
  http.port = server.port();
  // No port in the host string, so the port field set above chooses where to connect.
  http.post("updates.test", "update/update.php", "", "");
  ASSERT_TRUE(runToDone());
  EXPECT_TRUE(logged("IHost 127.0.0.1:" + std::to_string(server.port()) + "\n"));
  EXPECT_EQ(body(), "x");
}

TEST_F(HttpTest, UrlWithPortReachesThatPort) {
  HttpTestServer server({ServerScript::replyWith("archive")});
  const std::string port = std::to_string(server.port());
  http.postUrl("http://host:" + port + "/p/q", "", "");
  ASSERT_TRUE(runToDone());
  ASSERT_TRUE(server.finish());
  // The Host header repeats the port exactly as given in the URL.
  EXPECT_TRUE(strStartsWith(server.request(0), "POST /p/q HTTP/1.0\r\nHost: host:" + port + "\r\n"));
  EXPECT_TRUE(logged("IHost 127.0.0.1:" + port + "\n"));
  EXPECT_EQ(body(), "archive");
}

TEST_F(HttpTest, RepliesAreSplitAtTheFirstBlankLine) {
  struct Case {
    std::string reply, headers, body;
    int status;
  };
  // Each reply is split at its first blank line. Without one, the whole reply is body and there
  // are no headers. The status is read only from a three-digit code after the version, so "20"
  // gives 0, as does an empty reply.
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\nX: y\r\nno blank line", "", "HTTP/1.0 200 OK\r\nX: y\r\nno blank line", 0},
      {"HTTP/1.0 404 Not Found\r\nServer: t\r\n\r\n", "HTTP/1.0 404 Not Found\r\nServer: t\r\n", "", 404},
      {"HTTP/1.1 500 Internal Server Error\r\n\r\n<html>", "HTTP/1.1 500 Internal Server Error\r\n", "<html>", 500},
      {"HTTP/1.0 200 OK\r\n\r\nA\r\n\r\nB", "HTTP/1.0 200 OK\r\n", "A\r\n\r\nB", 200},
      {"\r\n\r\nbody", "\r\n", "body", 0},
      {"HTTP/1.0 20 short\r\n\r\nx", "HTTP/1.0 20 short\r\n", "x", 0},
      {"", "", "", 0},
  };
  for (const Case& c : cases) {
    // A fresh server per case. Each reply is sent whole and then the connection is closed, so
    // every case ends complete because no length is announced.
    HttpTestServer server({ServerScript::reply(c.reply)});
    messages.clear();
    http.post(server.host("updates.test"), "update/update.php", "", "");
    ASSERT_TRUE(runToDone());
    EXPECT_EQ(http.headers, c.headers) << c.reply;
    EXPECT_EQ(body(), c.body) << c.reply;
    EXPECT_EQ(http.getDataCrc(), crcCalc(c.body.data(), static_cast<int>(c.body.size()), 0)) << c.reply;
    EXPECT_EQ(http.getStatusCode(), c.status) << c.reply;
    EXPECT_TRUE(http.isComplete()) << c.reply;
    EXPECT_TRUE(problems().empty()) << ::testing::PrintToString(problems());
    http.setReady();
  }
}

TEST_F(HttpTest, ReplySplitAcrossManyStepsIsJoined) {
  // The CR and LF of the blank line arrive in separate pieces, so the search for the blank line
  // has to work across reads.
  const std::vector<std::string> pieces = {"HTTP/1.0 200 OK\r", "\nContent-Length: 5\r\n\r", "\nhel", "lo"};
  ServerScript script;
  script.readRequest();
  for (size_t i = 0; i < pieces.size(); ++i) {
    script.send(pieces[i]);
    // The server stops after each piece except the last until proceed() is called, so each piece
    // arrives in steps of its own.
    if (i + 1 < pieces.size()) script.gate();
  }
  HttpTestServer server({script});
  http.post(server.host("updates.test"), "f/a.bin", "", "");
  size_t expected = 0;
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    expected += pieces[i].size();
    // The byte count is cumulative. It must reach the total of the pieces sent so far before the
    // test checks that the client is still waiting.
    ASSERT_TRUE(drive([&] { return http.getBytesReceived() == expected; })) << i;
    http.update();
    EXPECT_EQ(http.state, REQ_RECEIVE) << "waits for more after piece " << i;
    server.proceed();
  }
  ASSERT_TRUE(runToDone());
  EXPECT_EQ(http.headers, "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n");
  EXPECT_EQ(body(), "hello");
  EXPECT_EQ(http.getDataCrc(), crcCalc("hello", 5, 0));
  EXPECT_TRUE(http.isComplete());
}

TEST_F(HttpTest, OrderlyCloseBeforeTheAnnouncedLengthIsNotComplete) {
  struct Case {
    std::string reply;
    bool complete;
  };
  // Content-Length is found in any letter case and with or without a space after the colon. Only
  // fewer body bytes than announced make a reply incomplete; more bytes than announced, or a value
  // that is not a number, still count as complete.
  const Case cases[] = {
      {"HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc", false},
      {"HTTP/1.0 200 OK\r\ncontent-length:3\r\n\r\nabc", true},
      {"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n", true},
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nabc", true},  // extra bytes are the server's business
      {"HTTP/1.0 200 OK\r\nContent-Length: x\r\n\r\nabc", true},  // no number: nothing announced
  };
  for (const Case& c : cases) {
    HttpTestServer server({ServerScript::reply(c.reply)});
    http.post(server.host("updates.test"), "f/a.bin", "", "");
    ASSERT_TRUE(runToDone());
    EXPECT_EQ(http.isComplete(), c.complete) << c.reply;
    http.setReady();
  }
}

TEST_F(HttpTest, ExactChunkWithLateCloseIsReceivedWhole) {
  const std::string head = "HTTP/1.0 200 OK\r\n\r\n";
  // Sized so that the status line, the blank line and the filler fill exactly one CHUNK_SIZE read.
  const std::string filler = pattern(CHttp::CHUNK_SIZE - head.size(), 3);
  HttpTestServer server({ServerScript().readRequest().send(head + filler).gate()});
  http.post(server.host("updates.test"), "f/a.bin", "", "");
  ASSERT_TRUE(drive([&] { return http.getBytesReceived() == CHttp::CHUNK_SIZE; }));
  // A read that fills the whole chunk must not be taken as the end of the reply; only the server's
  // close ends it.
  for (int i = 0; i < 5; ++i) http.update();
  EXPECT_EQ(http.state, REQ_RECEIVE) << "the server has not closed yet";
  server.proceed();
  ASSERT_TRUE(runToDone());
  EXPECT_EQ(http.headers, "HTTP/1.0 200 OK\r\n");
  EXPECT_TRUE(body() == filler);
  EXPECT_TRUE(http.isComplete());
}

TEST_F(HttpTest, SilentServerTimesOutInReceiveOnTheEngineClock) {
  // The client's time-outs follow this fake clock, so time passes only when the test advances it.
  FakeClock clock(5000);
  HttpTestServer server({ServerScript().readRequest().waitForClose()});
  http.timeout = 50;
  http.post(server.host("updates.test"), "update/update.php", "", "x");
  // Waits until the server has read the whole request, so the client is no longer sending when the
  // clock moves.
  ASSERT_TRUE(drive([&] { return server.request(0).size() == http.request.size(); }));
  ASSERT_TRUE(reachState(REQ_RECEIVE));
  for (int i = 0; i < 5; ++i) http.update();
  // The elapsed time now equals the 50 ms time-out; it has to exceed the time-out to expire.
  clock.advance(50);
  http.update();
  EXPECT_EQ(http.state, REQ_RECEIVE) << "exactly the timeout has not expired yet";
  // 51 ms is over the limit. The report gives the state and the elapsed milliseconds, and the
  // client moves to REQ_CLOSE; the next step closes the socket and reaches REQ_DONE.
  clock.advance(1);
  http.update();
  EXPECT_EQ(http.state, REQ_CLOSE);
  EXPECT_TRUE(logged("SConnection Timed out in RECEIVE at 51 ms\n"));
  http.update();
  EXPECT_EQ(http.state, REQ_DONE);
  EXPECT_EQ(http.getDataSize(), 0);
  EXPECT_FALSE(http.isComplete());
  EXPECT_TRUE(server.finish()) << "the server saw the connection close";
  // The server saw the client close the connection; it did not end the exchange on its own time
  // limit.
  EXPECT_FALSE(server.gaveUp());
}

TEST_F(HttpTest, TimeoutInSendCountsFromTheConnectStep) {
  // 0xFFFFFF00 is 256 ticks short of the 32-bit wrap, so adding 60001 wraps the tick. The elapsed
  // time is still expected to read 60001, past the default 60000.
  FakeClock clock(0xFFFFFF00u);  // the tick wraps during the request
  HttpTestServer server({ServerScript().waitForClose()});
  http.post(server.host("updates.test"), "update/update.php", "", "x");
  // The table lookup and the connect both happen in the first step, which starts the timer. The
  // server reads nothing, so sending never finishes.
  http.update();
  ASSERT_EQ(http.state, REQ_SEND);
  clock.advance(60001);
  http.update();
  EXPECT_EQ(http.state, REQ_CLOSE);
  EXPECT_TRUE(logged("SConnection Timed out in SEND at 60001 ms\n"));
  http.update();
  EXPECT_EQ(http.state, REQ_DONE);
  EXPECT_FALSE(http.socket.isOpen());
  EXPECT_TRUE(server.finish());
}

TEST_F(HttpTest, ImmediateCloseEndsDoneWithEmptyReply) {
  // An empty script closes the connection right away, so the client ends with no headers, no body
  // and status 0.
  HttpTestServer server({ServerScript()});
  http.post(server.host("updates.test"), "update/update.php", "", "x");
  ASSERT_TRUE(runToDone());
  EXPECT_EQ(http.getDataSize(), 0);
  EXPECT_EQ(http.headers, "");
  EXPECT_EQ(http.getStatusCode(), 0);
  EXPECT_FALSE(http.socket.isOpen());
}

// --- Bounds ------------------------------------------------------------------------------------

TEST_F(HttpTest, FullSendBufferWaitsForTheNextStep) {
  ServerOptions options;
  // A small receive buffer on the server side, so a 16 MiB request cannot fit into the socket
  // buffers at once.
  options.receiveBuffer = 4096;
  std::string reply = "HTTP/1.0 200 OK\r\n\r\nok";
  // The gate comes before readRequest, so the server reads nothing until proceed() and the
  // client's sending stalls.
  HttpTestServer server({ServerScript().gate().readRequest().send(reply)}, options);
  http.post(server.host("updates.test"), "update/update.php", "", std::string(16 << 20, 'a'));
  ASSERT_TRUE(drive([&] { return http.state == REQ_SEND && http.bytesSent > 0; }));
  size_t last = 0;
  // Steps until one step sends nothing more, which shows the socket buffer is full.
  ASSERT_TRUE(drive([&] {
    bool stalled = http.bytesSent == last;
    last = http.bytesSent;
    return stalled;
  }));
  // Twenty more steps with a full buffer must keep waiting in REQ_SEND without any S or W report.
  for (int i = 0; i < 20; ++i) http.update();
  EXPECT_EQ(http.state, REQ_SEND) << "a full send buffer is not an error";
  EXPECT_LT(http.bytesSent, http.request.size());
  EXPECT_TRUE(problems().empty()) << ::testing::PrintToString(problems());
  server.proceed();
  ASSERT_TRUE(runToDone());
  ASSERT_TRUE(server.finish());
  EXPECT_TRUE(server.request(0) == http.request);
  EXPECT_EQ(body(), "ok");
}

TEST_F(HttpTest, PeerResetWhileSendingRaisesNoSigpipe) {
  // Static because the handler is a lambda without captures, so it can be converted to a plain
  // signal handler; sig_atomic_t is the type a handler may write.
  static volatile sig_atomic_t pipes = 0;
  struct sigaction count {}, saved {};
  count.sa_handler = [](int) { pipes = pipes + 1; };
  sigaction(SIGPIPE, &count, &saved);
  HttpTestServer server({ServerScript().reset()});
  http.post(server.host("updates.test"), "update/update.php", "", std::string(16 << 20, 'a'));
  ASSERT_TRUE(runToDone());
  // The saved handler is put back before any assertion, so a failure here does not leave the
  // counting handler in place.
  sigaction(SIGPIPE, &saved, nullptr);
  EXPECT_EQ(pipes, 0);
  EXPECT_LT(http.bytesSent, http.request.size());
  EXPECT_EQ(http.getDataSize(), 0);
  EXPECT_FALSE(http.socket.isOpen());
}

// The cap bounds the body; the header block does not count against it. A body of exactly the cap
// arrives whole and complete, one byte more is cut to the cap.
TEST_F(HttpTest, ReplyBodyIsCutAtTheSizeCap) {
  struct Case {
    size_t bodySize;
    bool cut;
  };
  for (Case c : {Case{999, false}, Case{1000, false}, Case{1001, true}, Case{5000, true}}) {
    SCOPED_TRACE(c.bodySize);
    messages.clear();
    const std::string payload = pattern(c.bodySize, 5);
    // The header block is over 300 bytes. If headers counted against the 1000-byte cap, even the
    // 999-byte body would be cut.
    HttpTestServer server({ServerScript::replyWith(payload, 200, "X-Padding: " + std::string(300, 'p') + "\r\n")});
    http.maxBodySize = 1000;
    http.post(server.host("updates.test"), "f/a.bin", "", "");
    ASSERT_TRUE(runToDone());
    EXPECT_EQ(http.getStatusCode(), 200);
    EXPECT_EQ(http.isComplete(), !c.cut);
    EXPECT_EQ(logged("SHttp: reply larger than 1000 bytes, cut\n"), c.cut);
    const size_t kept = std::min<size_t>(c.bodySize, 1000);
    ASSERT_EQ(http.getBody().size(), kept);
    EXPECT_TRUE(std::equal(http.getBody().begin(), http.getBody().end(), payload.begin()));
    EXPECT_EQ(http.getDataCrc(), crcCalc(payload.data(), static_cast<int>(kept), 0));
    // Bytes received are the header block, the 2 bytes of the blank line, and the kept body. For
    // the 5000-byte case, only 1000 body bytes are counted.
    EXPECT_EQ(http.getBytesReceived(), http.headers.size() + 2 + kept);
    http.setReady();
  }
}

// Streams a large reply (8 MiB; VIRELUMA_HTTP_STREAM_MIB overrides) and checks that no step reads
// more than its share. Prints the longest step for the record; no timing is asserted.
TEST_F(HttpTest, LargeReplyArrivesInBoundedSteps) {
  size_t mib = 8;
  // atoi gives 0 for text that is not a number and std::max raises that to 1, so a bad value still
  // streams at least 1 MiB.
  if (const char* env = std::getenv("VIRELUMA_HTTP_STREAM_MIB")) mib = std::max(1, std::atoi(env));
  const std::string payload = pattern(mib << 20, 11);
  HttpTestServer server({ServerScript::replyWith(payload)}, ServerOptions{std::chrono::seconds(60), 0});
  // The cap equals the payload, so a whole reply of exactly the cap must arrive complete.
  http.maxBodySize = payload.size();
  http.post(server.host("updates.test"), "f/big.lumarch", "", "");
  size_t largestRead = 0;
  uint64_t longestStepUs = 0;
  int receiveSteps = 0;
  ASSERT_TRUE(testsupport::pumpUntil(
      [&] {
        size_t before = http.getBytesReceived();
        uint64_t t0 = sysMicroseconds();
        http.update();
        longestStepUs = std::max(longestStepUs, sysMicroseconds() - t0);
        largestRead = std::max(largestRead, http.getBytesReceived() - before);
        receiveSteps += http.state == REQ_RECEIVE;
      },
      [&] { return http.isDone(); }, 60000));
  // A step may end with the chunk that crosses maxReadPerStep, so one step can read at most one
  // chunk less a byte beyond its share.
  EXPECT_LE(largestRead, http.maxReadPerStep + CHttp::CHUNK_SIZE - 1);
  // If each step reads at most its share, the payload needs at least this many receive steps.
  EXPECT_GE(receiveSteps, static_cast<int>(payload.size() / http.maxReadPerStep));
  ASSERT_EQ(http.getBody().size(), payload.size());
  EXPECT_TRUE(std::equal(http.getBody().begin(), http.getBody().end(), payload.begin()));
  EXPECT_EQ(http.getDataCrc(), crcCalc(payload.data(), static_cast<int>(payload.size()), 0));
  EXPECT_TRUE(http.isComplete());
  std::printf("[ stream   ] %zu MiB in %d receive steps, longest step %llu us, largest read %zu bytes\n", mib,
              receiveSteps, static_cast<unsigned long long>(longestStepUs), largestRead);
}

// A reply's buffer (a download's can be 64 MB) is given back when the request ends, whether the
// owner used it or not; a new request starts from an empty one.
TEST_F(HttpTest, EndedRequestsGiveTheirBufferBack) {
  const std::string payload = pattern(1 << 20, 2);
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced by a new request" : "setReady");
    HttpTestServer server({ServerScript::replyWith(payload)});
    http.post(server.host("updates.test"), "f/a.bin", "", "");
    ASSERT_TRUE(runToDone());
    ASSERT_EQ(http.getBody().size(), payload.size());
    // Replacing the request, even with one that will fail its lookup, must drop the previous body
    // just as setReady does.
    if (replaced)
      http.post("nowhere.test", "p", "", "");
    else
      http.setReady();
    // Capacity 0 shows the buffer's memory was released, not only emptied. The checksum goes back
    // to 0 with it.
    EXPECT_EQ(http.getBody().capacity(), 0u);
    EXPECT_EQ(http.getDataCrc(), 0u);
    http.setReady();
  }
}

// --- Host lookups through the system's resolver ------------------------------------------------

// No table: names go to the resolver stand-in, which answers only when the test releases it.
class HttpLookupTest : public ::testing::Test {
protected:
  // Same exact-match check as in HttpTest, here over this fixture's messages.
  bool logged(const std::string& text) const {
    return std::find(messages.begin(), messages.end(), text) != messages.end();
  }
  // Bounded wait for the abandoned workers to return.
  bool workerReturned(int count) {
    // Nothing is stepped while waiting; it only polls the resolver's count of finished lookups,
    // within pumpUntil's bound.
    return testsupport::pumpUntil([] {}, [&] { return resolver.finished() >= count; });
  }

  // Declared before http, so the resolver is built before the client and destroyed after it.
  HeldHostResolver resolver{kLoopbackAddress};
  std::vector<std::string> messages;
  CHttp http{[this](const char* text) { messages.emplace_back(text); }};
};

TEST_F(HttpLookupTest, SlowLookupNeverHoldsTheStep) {
  FakeClock clock(1000);
  HttpTestServer server({ServerScript::replyWith("answer")});
  const std::string port = std::to_string(server.port());
  // No host table here, so the name goes to the held resolver, which does not answer until
  // release().
  http.post("slow.test:" + port, "update/update.php", "", "x");
  http.update();
  // Once the lookup has started on the resolver, the step has already returned with the client
  // still in REQ_CONNECT.
  ASSERT_TRUE(resolver.waitStarted(1));
  EXPECT_EQ(http.state, REQ_CONNECT) << "the step returned while the resolver holds the lookup";
  EXPECT_EQ(resolver.finished(), 0);
  EXPECT_EQ(messages, std::vector<std::string>{"IHttp: Looking up host 'slow.test:" + port + "'\n"});
  // Four seconds on the engine clock, well within the time-out: the steps keep returning.
  for (int i = 0; i < 4; ++i) {
    // Each advance stays under the 60 s default, so the steps keep waiting without a time-out.
    clock.advance(1000);
    http.update();
    EXPECT_EQ(http.state, REQ_CONNECT);
  }
  // Once released, the answer reaches the client in a later step, which connects and completes the
  // exchange.
  resolver.release();
  ASSERT_TRUE(testsupport::pumpUntil([&] { http.update(); }, [&] { return http.isDone(); }));
  EXPECT_TRUE(logged("IHost 127.0.0.1:" + port + "\n"));
  EXPECT_EQ(http.getDataString(), "answer");
  EXPECT_TRUE(http.isComplete());
  EXPECT_TRUE(server.finish());
}

TEST_F(HttpLookupTest, LookupThatNeverAnswersEndsAtTheTimeoutAndItsWorkerFreesItself) {
  // 256 ticks before the 32-bit wrap, so the 60001 ms measured below cross the wrap.
  FakeClock clock(0xFFFFFF00u);  // the tick wraps while the lookup waits
  const int descriptors = testsupport::openDescriptorCount();
  {
    std::vector<std::string> lines;
    CHttp client([&](const char* text) { lines.emplace_back(text); });
    client.post("silent.test", "update/update.php", "", "x");
    client.update();
    ASSERT_TRUE(resolver.waitStarted(1));
    // Exactly 60000 ms, the default time-out; that is not yet past it.
    clock.advance(60000);
    client.update();
    EXPECT_EQ(client.state, REQ_CONNECT) << "exactly the timeout has not expired yet";
    clock.advance(1);
    client.update();
    // One more millisecond expires the lookup. The client reports the time-out, then reports the
    // host as not found and ends in REQ_DONE without ever opening a socket.
    EXPECT_EQ(client.state, REQ_DONE);
    EXPECT_EQ(lines, (std::vector<std::string>{"IHttp: Looking up host 'silent.test'\n",
                                               "SConnection Timed out in CONNECT at 60001 ms\n",
                                               "WHttp: Unable to locate host silent.test\n"}));
    EXPECT_FALSE(client.socket.isOpen());
    EXPECT_EQ(client.getDataSize(), 0);
  }
  // The client is destroyed while its lookup is still held, and no descriptor is left open.
  EXPECT_EQ(testsupport::openDescriptorCount(), descriptors);
  // Destroying the client did not wait for the held lookup to return.
  EXPECT_EQ(resolver.finished(), 0) << "the client is gone; its lookup still waits";
  // The resolver answers after all: the worker writes only what it shares with the lookup.
  resolver.release();
  // After release, the abandoned lookup finishes on its own, with no client left to receive the
  // answer.
  ASSERT_TRUE(workerReturned(1));
}

TEST_F(HttpLookupTest, ShutdownDoesNotWaitForTheResolver) {
  {
    CHttp client;
    client.post("silent.test", "p", "", "");
    client.update();
    ASSERT_TRUE(resolver.waitStarted(1));
    // setReady before the answer gives up the first lookup. The second post starts a second lookup
    // while the first is still held.
    client.setReady();  // abandoned before the answer
    client.post("silent.test", "p", "", "");
    client.update();
    ASSERT_TRUE(resolver.waitStarted(2));
  }  // destroyed with a lookup waiting
  // Neither setReady nor the destructor waited for the held lookups to return.
  EXPECT_EQ(resolver.finished(), 0) << "neither the request's end nor the destructor waited for the resolver";
  resolver.release();
  ASSERT_TRUE(workerReturned(2));
}

TEST_F(HttpLookupTest, WaitingWorkersAreBounded) {
  // Workers of earlier tests, released when their resolver went, end in their own time.
  ASSERT_TRUE(testsupport::pumpUntil([] {}, [] { return HostLookup::workersRunning() == 0; }));
  // One client per allowed lookup worker, all waiting for the held resolver.
  std::vector<std::unique_ptr<CHttp>> clients;
  for (int i = 0; i < HostLookup::kMaxWorkers; ++i) {
    clients.push_back(std::make_unique<CHttp>());
    clients.back()->post("silent.test", "p", "", "");
    clients.back()->update();
  }
  ASSERT_TRUE(resolver.waitStarted(HostLookup::kMaxWorkers));
  // With every worker held, one more lookup is refused at once instead of waiting for a free
  // worker.
  http.post("one.more.test", "p", "", "");
  http.update();
  EXPECT_EQ(http.state, REQ_DONE) << "no further thread while the others wait";
  // The refusal report carries the number of lookups still waiting.
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "IHttp: Looking up host 'one.more.test'\n", "WHttp: Unable to locate host one.more.test\n",
                          "WHttp: 'one.more.test' not looked up: 8 host lookups are still waiting for the resolver\n"}))
      << "the refusal names its cause";
  // The clients are destroyed while their lookups are still held, before release.
  clients.clear();
  resolver.release();
  ASSERT_TRUE(workerReturned(HostLookup::kMaxWorkers));
  ASSERT_TRUE(testsupport::pumpUntil([] {}, [] { return HostLookup::workersRunning() == 0; }));
}

// --- Descriptors -------------------------------------------------------------------------------

class HttpDescriptorTest : public HttpTest {
protected:
  // Brings `client` into REQ_RECEIVE against a server that sends part of a reply and then waits.
  static ServerScript halfReply() { return ServerScript().readRequest().send("HTTP/1.0 200 OK\r\n").gate(); }
  // Returns once the first bytes of the status line have arrived. The server then stops at its
  // gate, so the connection stays open in REQ_RECEIVE.
  void startHalfReply(CHttp& client, const HttpTestServer& server) {
    client.post(server.host("updates.test"), "f/a.bin", "", "");
    ASSERT_TRUE(drive(client, [&] { return client.getBytesReceived() > 0; }));
    ASSERT_TRUE(client.socket.isOpen());
  }
};

TEST_F(HttpDescriptorTest, ReplacedRequestClosesItsConnection) {
  int before = openDescriptorCount();
  {
    HttpTestServer server({halfReply()});
    startHalfReply(http, server);
    // Posting over the open exchange closes its socket at once, before any step runs. The new name
    // is not in the table, so the next step ends in REQ_DONE.
    http.post("nowhere.test", "p", "", "");
    EXPECT_FALSE(http.socket.isOpen());
    EXPECT_TRUE(logged("SCHttp: Starting another request before this one is finished!\n"));
    http.update();
    EXPECT_EQ(http.state, REQ_DONE);
  }
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(HttpDescriptorTest, SetReadyBeforeDoneClosesTheConnection) {
  int before = openDescriptorCount();
  {
    HttpTestServer server({halfReply()});
    startHalfReply(http, server);
    http.setReady();
    // The 3 in the report is the state at the call, REQ_RECEIVE from the half reply.
    EXPECT_TRUE(logged("SCHttp::setReady - state not REQ_DONE! 3\n"));
    EXPECT_FALSE(http.socket.isOpen());
    EXPECT_EQ(http.state, REQ_IDLE);
  }
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(HttpDescriptorTest, DestructorClosesTheConnection) {
  int before = openDescriptorCount();
  {
    HttpTestServer server({halfReply()});
    // A client destroyed in the middle of receiving must close its socket; the descriptor count
    // afterwards shows it did.
    CHttp client;
    startHalfReply(client, server);
  }
  EXPECT_EQ(openDescriptorCount(), before);
}

TEST_F(HttpDescriptorTest, FinishedExchangesLeaveNoDescriptor) {
  int before = openDescriptorCount();
  {
    // Three exchanges in turn: a whole reply, an immediate close and a reset. The descriptor count
    // after them shows that none left its socket open.
    HttpTestServer server({ServerScript::replyWith("a"), ServerScript(), ServerScript().reset()});
    for (int i = 0; i < 3; ++i) {
      http.post(server.host("updates.test"), "f/a.bin", "", "");
      ASSERT_TRUE(runToDone()) << i;
      http.setReady();
    }
    EXPECT_TRUE(server.finish());
  }
  EXPECT_EQ(openDescriptorCount(), before);
}

}  // namespace
