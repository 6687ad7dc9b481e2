// The socket layer against the loopback test server: an exchange, a refused port and a reset peer
// (which must never raise SIGPIPE).
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

#include "platform/Sockets.h"
#include "support/HttpTestServer.h"

using testsupport::HttpTestServer;
using testsupport::pumpUntil;
using testsupport::RefusedPort;
using testsupport::ServerScript;

namespace {

// Connects `s` to 127.0.0.1:port and waits (bounded) until the connection is made or has failed.
SocketResult connectLoopback(TcpSocket& s, uint16_t port) {
  EXPECT_TRUE(s.open());
  SocketResult r = s.connect(kLoopbackAddress, port);
  if (r.status != SocketStatus::WouldBlock) return r;
  pumpUntil([&] { r = s.pollWritable(); }, [&] { return r.status != SocketStatus::WouldBlock; });
  return r;
}

TEST(SocketsLoopback, RequestAndReplyUntilOrderlyClose) {
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  HttpTestServer server({ServerScript::reply("reply bytes")});
  TcpSocket s;
  ASSERT_EQ(connectLoopback(s, server.port()).status, SocketStatus::Ready);
  SocketResult sent = s.send(request.data(), request.size());
  ASSERT_EQ(sent.status, SocketStatus::Ready);
  EXPECT_EQ(sent.count, request.size());
  std::string got;
  SocketResult r;
  ASSERT_TRUE(pumpUntil(
      [&] {
        char buffer[64];
        if (s.pollReadable().status != SocketStatus::Ready) return;
        r = s.receive(buffer, sizeof(buffer));
        if (r.status == SocketStatus::Ready) got.append(buffer, r.count);
      },
      [&] { return r.status == SocketStatus::Closed; }));
  EXPECT_EQ(got, "reply bytes");
  EXPECT_EQ(s.pendingError(), 0);
  ASSERT_TRUE(server.finish());
  EXPECT_EQ(server.request(0), request);
}

TEST(SocketsLoopback, RefusedPortFails) {
  RefusedPort refused;
  TcpSocket s;
  SocketResult r = connectLoopback(s, refused.port());
  EXPECT_EQ(r.status, SocketStatus::Failed);
  EXPECT_EQ(r.error, ECONNREFUSED);
}

TEST(SocketsLoopback, SendingToAResetPeerFailsWithoutSigpipe) {
  static volatile sig_atomic_t pipes = 0;
  struct sigaction count {}, saved {};
  count.sa_handler = [](int) { pipes = pipes + 1; };
  sigaction(SIGPIPE, &count, &saved);
  {
    HttpTestServer server({ServerScript().reset()});
    TcpSocket s;
    // On a busy machine the reset can arrive before the connect's poll looks: it then reports
    // the error, and the sends below fail all the same.
    const SocketResult connected = connectLoopback(s, server.port());
    ASSERT_TRUE(connected.status == SocketStatus::Ready || connected.status == SocketStatus::Failed)
        << int(connected.status) << " " << connected.error;
    ASSERT_TRUE(server.finish());
    // The reset arrives at some point; every send after it fails, the later ones with EPIPE.
    SocketResult r;
    ASSERT_TRUE(pumpUntil([&] { r = s.send("x", 1); }, [&] { return r.status == SocketStatus::Failed; }));
    for (int i = 0; i < 3; ++i) {
      r = s.send("x", 1);
      EXPECT_EQ(r.status, SocketStatus::Failed);
    }
    EXPECT_EQ(r.error, EPIPE);
  }
  sigaction(SIGPIPE, &saved, nullptr);
  EXPECT_EQ(pipes, 0);
}

}  // namespace
