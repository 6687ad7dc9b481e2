// Name lookup seam, descriptor ownership and the non-blocking calls of the socket layer.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <thread>

#include "platform/Sockets.h"

namespace {

std::string dotted(const Ipv4Address& a) {
  return std::to_string(a.bytes[0]) + "." + std::to_string(a.bytes[1]) + "." + std::to_string(a.bytes[2]) + "." +
         std::to_string(a.bytes[3]);
}

// A lookup's answer at once (no worker): Found, or Failed; Pending would mean it went to a worker.
LookupStatus answerAtOnce(const std::string& name, Ipv4Address& a) { return HostLookup(name).poll(a); }

TEST(Sockets, DottedNumbersNeedNoResolver) {
  HeldHostResolver resolver(Ipv4Address{{10, 9, 9, 9}});  // would hold any lookup that reached it
  Ipv4Address a;
  ASSERT_EQ(answerAtOnce("127.0.0.1", a), LookupStatus::Found);
  EXPECT_EQ(dotted(a), "127.0.0.1");
  EXPECT_EQ(answerAtOnce("", a), LookupStatus::Failed);
  EXPECT_EQ(resolver.started(), 0);
}

TEST(Sockets, HostTableAnswersEveryLookupWhileAlive) {
  Ipv4Address a;
  {
    FakeHostTable table;
    table.add("updates.test", kLoopbackAddress);
    ASSERT_EQ(answerAtOnce("updates.test", a), LookupStatus::Found);
    EXPECT_EQ(dotted(a), "127.0.0.1");
    EXPECT_EQ(answerAtOnce("elsewhere.test", a), LookupStatus::Failed);
    EXPECT_EQ(answerAtOnce("10.0.0.1", a), LookupStatus::Failed) << "only the table's names resolve";
    EXPECT_EQ(table.lookups(), 3);
    EXPECT_EQ(table.lastLookup(), "10.0.0.1");
  }
  // The table went out of scope at the closing brace above, so a dotted name parses as digits
  // again.
  ASSERT_EQ(answerAtOnce("127.0.0.2", a), LookupStatus::Found);
  EXPECT_EQ(dotted(a), "127.0.0.2");
}

TEST(Sockets, LookupsAnswerAtOnceOrFromTheirWorker) {
  Ipv4Address a;
  {
    HostLookup numeric("127.0.0.3");
    ASSERT_EQ(numeric.poll(a), LookupStatus::Found);
    EXPECT_EQ(dotted(a), "127.0.0.3");
    EXPECT_EQ(HostLookup("").poll(a), LookupStatus::Failed);
  }
  {
    FakeHostTable table;
    table.add("updates.test", kLoopbackAddress);
    EXPECT_EQ(HostLookup("updates.test").poll(a), LookupStatus::Found) << "the table answers at once";
    EXPECT_EQ(HostLookup("elsewhere.test").poll(a), LookupStatus::Failed);
  }
  // With the resolver holding its answer, the lookup stays on its worker: waitStarted(1) confirms
  // that the worker reached the resolver, poll() reports Pending, and finished() stays 0 until
  // release().
  HeldHostResolver resolver(Ipv4Address{{10, 1, 2, 3}});
  HostLookup held("slow.test");
  ASSERT_TRUE(resolver.waitStarted(1));
  EXPECT_EQ(held.poll(a), LookupStatus::Pending);
  EXPECT_FALSE(held.tooManyWaiting());
  EXPECT_EQ(resolver.finished(), 0);
  resolver.release();
  // The worker answers once released; a busy machine may take a while to run it (bounded at 10 s).
  for (int i = 0; i < 10000 && held.poll(a) == LookupStatus::Pending; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(held.poll(a), LookupStatus::Found);
  EXPECT_EQ(dotted(a), "10.1.2.3");
}

TEST(Sockets, SocketOwnsItsDescriptor) {
  TcpSocket a;
  EXPECT_FALSE(a.isOpen());
  ASSERT_TRUE(a.open());
  int fd = a.descriptor();
  // open() must give a non-blocking descriptor that is closed on exec.
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  // Moving hands over the same descriptor number and leaves the moved-from socket closed.
  TcpSocket b(std::move(a));
  EXPECT_FALSE(a.isOpen());
  EXPECT_EQ(b.descriptor(), fd);
  b = TcpSocket();
  // fcntl returns -1 on a descriptor that is no longer open, which is how the close shows.
  EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "assigning over a socket closes it";
}

// A default-built socket has no descriptor, and each call here reports Failed.
TEST(Sockets, CallsOnAClosedSocketFailWithoutTouchingAnything) {
  TcpSocket s;
  char c = 0;
  EXPECT_EQ(s.send(&c, 1).status, SocketStatus::Failed);
  EXPECT_EQ(s.receive(&c, 1).status, SocketStatus::Failed);
  EXPECT_EQ(s.pollReadable().status, SocketStatus::Failed);
  EXPECT_EQ(s.pollWritable().status, SocketStatus::Failed);
  EXPECT_EQ(s.connect(kLoopbackAddress, 80).status, SocketStatus::Failed);
}

}  // namespace
