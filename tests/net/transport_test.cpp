// The byte-stream transport, the whole-buffer functions and the plain descriptor socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <future>
#include <thread>

#include "hubmodule/shared/common/IO/FdSocket.h"
#include "hubmodule/shared/common/IO/Transport.h"
#include "tests/support/LogCapture.h"

using namespace tarvik::IO;
using namespace std::chrono_literals;

namespace {

// A scripted socket: records the size of every call, answers from a script.
class FakeSocket : public Socket {
 public:
  FakeSocket() : Socket("fake") {}
  struct Step {
    int result;
    int error;
  };
  std::deque<Step> script;  // for reads and writes alike; empty: move everything
  std::vector<size_t> calls;
  int waits = 0;

  int Read(void* buffer, size_t length, int* error) override { return Next(length, error); }
  int Write(const void*, size_t length, int* error) override { return Next(length, error); }
  bool IsConnected() override { return true; }
  void Close() override {}
  int GetKind() override { return 7; }
  // Returns at once and only counts, so a scripted EAGAIN never blocks the test and the number of
  // waits can be checked afterwards.
  void WaitReady(bool, int) override { ++waits; }

 private:
  // Logs the requested length before looking at the script, so a retried call shows up as a second
  // entry. With an empty script the whole length counts as moved. *error is written only for a
  // step with a nonzero error; otherwise the caller's value stays as it was, so a step of {0, 0}
  // means no bytes and no error.
  int Next(size_t length, int* error) {
    calls.push_back(length);
    if (script.empty()) return static_cast<int>(length);
    Step s = script.front();
    script.pop_front();
    if (s.error) *error = s.error;
    return s.result;
  }
};

// Owns both ends of a connected pair for one test. The constructor uses EXPECT because gtest's
// fatal ASSERT macros cannot be used in a constructor, and the null checks in the destructor cover
// a creation that failed. A test that has already terminated one end gets a second Terminate here.
struct Pair {
  Transport::Ptr server, client;
  Pair() { EXPECT_TRUE(CreateTransportPair("srv", "cli", server, client)); }
  ~Pair() {
    if (server) server->Terminate();
    if (client) client->Terminate();
  }
};

struct Result {
  std::vector<uint8_t> data;
  size_t count = 0;
  // Starts at -1 so that a delivered 0 is distinct from a result that was never filled in.
  int error = -1;
};

// Builds a receive callback that copies the bytes into a Result and fulfils the promise. The
// promise is captured by reference, so it must outlive the callback, and it can be fulfilled only
// once: a second call would throw.
Transport::OnRecv Into(std::promise<Result>& p) {
  return [&p](const uint8_t* d, size_t n, int e) { p.set_value(Result{std::vector<uint8_t>(d, d + n), n, e}); };
}

// Call once per promise, since get_future throws on a second call. This is why tests with two
// receives use r1 and r2.
Result Await(std::promise<Result>& p) {
  auto f = p.get_future();
  EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
  return f.get();
}

}  // namespace

TEST(WholeBuffer, WriteAllSplitsIn128KiBChunks) {
  auto s = std::make_shared<FakeSocket>();
  std::vector<uint8_t> buf(300000);
  int err = -1;
  EXPECT_EQ(WriteAll(s, buf.data(), buf.size(), &err), 300000);
  EXPECT_EQ(err, 0);
  // Two full chunks of 131072 make 262144, which leaves 37856 of the 300000 bytes for the last
  // call.
  EXPECT_EQ(s->calls, (std::vector<size_t>{131072, 131072, 37856}));
}

TEST(WholeBuffer, EagainWaitsForReadinessAndRetriesSameChunk) {
  auto s = std::make_shared<FakeSocket>();
  s->script = {{0, EAGAIN}, {100, 0}};
  std::vector<uint8_t> buf(100);
  int err = -1;
  EXPECT_EQ(WriteAll(s, buf.data(), buf.size(), &err), 100);
  EXPECT_EQ(err, 0);
  // Both calls ask for 100 bytes: the EAGAIN step moved nothing, so the retry starts at the same
  // place, and the final error is 0.
  EXPECT_EQ(s->calls, (std::vector<size_t>{100, 100}));
  EXPECT_EQ(s->waits, 1);
}

TEST(WholeBuffer, ErrorsAndEmptySocket) {
  std::vector<uint8_t> buf(10);
  int err = -1;
  EXPECT_EQ(ReadAll(nullptr, buf.data(), 10, &err), 0);
  EXPECT_EQ(err, EPIPE);
  // A length of zero succeeds even without a socket, and it resets err from the EPIPE left by the
  // call before.
  EXPECT_EQ(ReadAll(nullptr, buf.data(), 0, &err), 0);
  EXPECT_EQ(err, 0);

  auto s = std::make_shared<FakeSocket>();
  // The bytes read before a failure still count: 4 arrive, the next read fails, and the caller
  // gets 4 together with ECONNRESET.
  s->script = {{4, 0}, {0, ECONNRESET}};
  EXPECT_EQ(ReadAll(s, buf.data(), 10, &err), 4);
  EXPECT_EQ(err, ECONNRESET);

  // A read of zero bytes with no error is the end of the stream, which ReadAll reports as EPIPE
  // beside the 3 bytes it already has.
  s->script = {{3, 0}, {0, 0}};
  EXPECT_EQ(ReadAll(s, buf.data(), 10, &err), 3);
  EXPECT_EQ(err, EPIPE);
}

TEST(Transport, RecvUntilDeliversUpToDelimiterAndContinues) {
  Pair p;
  const char bytes[] = {'a', 'b', 'c', 0, 'd', 'e', 'f'};
  ASSERT_EQ(p.client->Send(bytes, sizeof bytes), 7);
  std::promise<Result> r1, r2;
  ASSERT_TRUE(p.server->RecvUntil(0, Into(r1)));
  Result a = Await(r1);
  // The delimiter is part of the delivery: three letters plus the zero byte. The bytes after it
  // stay available for the next receive.
  EXPECT_EQ(a.count, 4u);
  EXPECT_EQ(a.error, 0);
  EXPECT_EQ(a.data, (std::vector<uint8_t>{'a', 'b', 'c', 0}));
  ASSERT_TRUE(p.server->RecvExact(3, Into(r2)));
  Result b = Await(r2);
  EXPECT_EQ(b.data, (std::vector<uint8_t>{'d', 'e', 'f'}));
}

TEST(Transport, RecvUntilPeerClosesGivesZeroAndEconnreset) {
  // Declared before the pair, so it is destroyed after it and outlives the pair's Terminate calls.
  vn::test::LogCapture log;
  Pair p;
  ASSERT_EQ(p.client->Send("0123456789", 10), 10);
  p.client->Terminate();
  std::promise<Result> r;
  ASSERT_TRUE(p.server->RecvUntil(0, Into(r)));
  Result a = Await(r);
  // The ten bytes sent hold no delimiter, so none are reported when the peer closes. RecvExact
  // differs here and hands over its partial data.
  EXPECT_EQ(a.count, 0u);
  EXPECT_EQ(a.error, ECONNRESET);
  EXPECT_TRUE(log.Contains("Read(1): "));
}

TEST(Transport, RecvUntilStopsAtOneMiB) {
  Pair p;
  std::vector<uint8_t> big(0x100000 + 5, 'x');
  std::promise<Result> r;
  ASSERT_TRUE(p.server->RecvUntil(0, Into(r)));
  ASSERT_TRUE(p.client->Send(big.data(), big.size(), [](size_t, int) {}));
  Result a = Await(r);
  // The data has no zero byte and is five bytes longer than the limit, so the receive ends at
  // 1048576 bytes with EPIPE although neither side has closed.
  EXPECT_EQ(a.count, 0x100000u);
  EXPECT_EQ(a.error, EPIPE);
}

TEST(Transport, RecvUntilChars) {
  Pair p;
  ASSERT_EQ(p.client->Send("GET /\r\n\r\nrest", 13), 13);
  std::promise<Result> r1, r2;
  ASSERT_TRUE(p.server->RecvUntilChars("\r\n\r\n", Into(r1)));
  Result a = Await(r1);
  // "GET /" is 5 bytes and the delimiter 4, giving 9; "rest" remains for the second receive.
  EXPECT_EQ(a.count, 9u);
  EXPECT_EQ(a.error, 0);
  // An empty delimiter matches after the first byte, so exactly one byte is delivered.
  ASSERT_TRUE(p.server->RecvUntilChars("", Into(r2)));
  Result b = Await(r2);
  EXPECT_EQ(b.count, 1u);
  EXPECT_EQ(b.error, 0);
  EXPECT_EQ(b.data[0], 'r');
}

TEST(Transport, RecvExactShortThenClose) {
  Pair p;
  ASSERT_EQ(p.client->Send("123456", 6), 6);
  p.client->Terminate();
  std::promise<Result> r;
  ASSERT_TRUE(p.server->RecvExact(10, Into(r)));
  Result a = Await(r);
  EXPECT_EQ(a.count, 6u);
  EXPECT_EQ(a.error, ECONNRESET);
}

TEST(Transport, RecvDeliversWhatIsWaiting) {
  Pair p;
  std::vector<uint8_t> thirty(30, 7);
  ASSERT_EQ(p.client->Send(thirty.data(), 30), 30);
  // Gives the bytes time to arrive. Recv then delivers the 30 that are there instead of holding
  // out for 100.
  std::this_thread::sleep_for(50ms);
  std::promise<Result> r;
  ASSERT_TRUE(p.server->Recv(100, Into(r)));
  EXPECT_EQ(Await(r).count, 30u);
}

TEST(Transport, SidesNamesAndStatistics) {
  Pair p;
  EXPECT_EQ(p.server->GetSide(), 1);
  EXPECT_EQ(p.client->GetSide(), 2);
  EXPECT_EQ(p.server->GetName(), "srv");
  EXPECT_EQ(p.server->GetKind(), 0);
  ASSERT_EQ(p.client->Send("abc", 3), 3);
  std::promise<Result> r;
  ASSERT_TRUE(p.server->RecvExact(3, Into(r)));
  // Waiting for the delivery first makes sure the three bytes have been received before the
  // counters are read.
  Await(r);
  uint64_t rx = 0, tx = 0;
  p.server->GetStatistics(rx, tx);
  EXPECT_EQ(rx, 3u);
  p.client->GetStatistics(rx, tx);
  EXPECT_EQ(tx, 3u);
}

TEST(Transport, DeadTransportRefusesEverything) {
  vn::test::LogCapture log;
  Pair p;
  p.client->Terminate();
  EXPECT_FALSE(p.client->IsConnected());
  int err = 1234;
  EXPECT_EQ(p.client->Send("x", 1), -1);
  EXPECT_EQ(p.client->Send("x", 1, err), -1);
  // A refused send leaves the caller's error variable untouched.
  EXPECT_EQ(err, 1234);
  bool ran = false;
  EXPECT_FALSE(p.client->Send("x", 1, [&](size_t, int) { ran = true; }));
  EXPECT_FALSE(p.client->Recv(1, [&](const uint8_t*, size_t, int) { ran = true; }));
  EXPECT_FALSE(p.client->RecvExact(1, [&](const uint8_t*, size_t, int) { ran = true; }));
  EXPECT_FALSE(p.client->RecvUntil(0, [&](const uint8_t*, size_t, int) { ran = true; }));
  EXPECT_FALSE(p.client->RecvUntilChars("x", [&](const uint8_t*, size_t, int) { ran = true; }));
  EXPECT_FALSE(ran);
  // One line per refused call: two plain sends, one send with a callback and four receives.
  EXPECT_EQ(log.Count("We're dead."), 7u);

  // Remembers where the log stands so that only lines added by the second Terminate are examined.
  const size_t before = log.Lines().size();
  p.client->Terminate();  // the second call says nothing about socket or loops
  for (size_t i = before; i < log.Lines().size(); ++i) {
    EXPECT_EQ(log.Lines()[i].find("Closing"), std::string::npos);
    EXPECT_EQ(log.Lines()[i].find("Terminating"), std::string::npos);
  }
}

TEST(Transport, TerminateReleasesBlockedReaderOnAnotherThread) {
  Pair p;
  auto sock = p.server->GetSocket();
  auto reader = std::async(std::launch::async, [sock] {
    uint8_t b[16];
    int err = 0;
    return std::make_pair(ReadAll(sock, b, sizeof b, &err), err);
  });
  // Gives the reader time to block inside ReadAll before the socket is terminated under it.
  std::this_thread::sleep_for(100ms);
  p.server->Terminate();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  auto [n, err] = reader.get();
  EXPECT_EQ(n, 0);
  EXPECT_NE(err, 0);
}

TEST(Transport, WriteTimeoutReleasesStalledWriter) {
  Pair p;
  auto sock = p.client->GetSocket();
  sock->SetWriteTimeout(300);
  std::vector<uint8_t> big(8 << 20);  // far more than the socket buffers hold; nobody reads
  int err = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const int n = WriteAll(sock, big.data(), big.size(), &err);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(n, static_cast<int>(big.size()));
  EXPECT_EQ(err, ETIMEDOUT);
  EXPECT_LT(took, 5s);
  // The timeout does more than end the write: the socket no longer counts as connected afterwards.
  EXPECT_FALSE(sock->IsConnected());
}

TEST(Transport, AsyncSendAndWholeBufferStyleOnTheSameTransport) {
  Pair p;
  std::promise<std::pair<size_t, int>> sent;
  // The length of 6 includes the explicit zero after "hello", which is the delimiter RecvUntil(0)
  // stops at.
  ASSERT_TRUE(p.client->Send("hello\0", 6, [&](size_t n, int e) { sent.set_value({n, e}); }));
  std::promise<Result> r;
  ASSERT_TRUE(p.server->RecvUntil(0, Into(r)));
  EXPECT_EQ(Await(r).count, 6u);
  auto s = sent.get_future().get();
  EXPECT_EQ(s.first, 6u);
  EXPECT_EQ(s.second, 0);
  // then the rdc style: whole buffers straight on the sockets
  std::vector<uint8_t> msg(1 << 20);
  // Multiplying by 7 runs through all 256 byte values before repeating, so lost or shifted bytes
  // are likely to break the comparison.
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7);
  // Writes on a second thread because a megabyte may not fit in the socket buffers; the write
  // could then finish only while the other end is being read.
  auto w = std::async(std::launch::async, [&] { return WriteAll(p.client->GetSocket(), msg.data(), msg.size()); });
  std::vector<uint8_t> got(msg.size());
  int err = -1;
  EXPECT_EQ(ReadAll(p.server->GetSocket(), got.data(), got.size(), &err), static_cast<int>(msg.size()));
  EXPECT_EQ(err, 0);
  EXPECT_EQ(w.get(), static_cast<int>(msg.size()));
  EXPECT_EQ(got, msg);
}
