// The mount driver's reader of READ replies: each reply's data lands in its own
// part, whatever the order the replies come in and however their records are
// cut into fragments and the stream into pieces; a stream that is not those
// replies fails the batch. Data for a pipe goes into it while it has room, the
// rest to the part's memory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/nfsmount/NfsReadChannel.h"

namespace {

using platform::nfsmount::ReadPart;
using platform::nfsmount::ReadReplies;
using platform::nfsmount::RecordReader;

void Put(std::string& s, uint32_t v) {
  v = htonl(v);
  s.append(reinterpret_cast<const char*>(&v), 4);
}

// A successful READ reply's body (no record mark): with attributes and a
// verifier of 8 bytes, as the server may send.
std::string ReadReply(uint32_t xid, const std::string& data, bool eof) {
  std::string s;
  Put(s, xid);
  Put(s, 1);  // reply
  Put(s, 0);  // accepted
  Put(s, 1);  // verifier flavor
  Put(s, 8);
  s.append(8, 'v');
  Put(s, 0);  // success
  Put(s, 0);  // NFS3_OK
  Put(s, 1);  // attributes follow
  s.append(84, 'a');
  Put(s, uint32_t(data.size()));
  Put(s, eof);
  Put(s, uint32_t(data.size()));
  s += data;
  s.append((4 - data.size() % 4) % 4, '\0');
  return s;
}

std::string ErrorReply(uint32_t xid, uint32_t status) {
  std::string s;
  Put(s, xid);
  Put(s, 1);
  Put(s, 0);
  Put(s, 0);  // no verifier
  Put(s, 0);
  Put(s, 0);
  Put(s, status);
  Put(s, 0);  // no attributes
  return s;
}

// A record of `body` cut into fragments of at most `fragment` bytes.
std::string Record(const std::string& body, size_t fragment) {
  std::string s;
  for (size_t at = 0;;) {
    const size_t take = std::min(fragment, body.size() - at);
    const bool last = at + take == body.size();
    Put(s, (last ? 0x80000000u : 0u) | uint32_t(take));
    s.append(body, at, take);
    at += take;
    if (last) return s;
  }
}

std::string Bytes(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(seed + i * 7 + i / 251);
  return s;
}

struct Batch {
  std::vector<std::string> buffers;
  std::vector<ReadPart> parts;
  explicit Batch(const std::vector<uint32_t>& counts) {
    buffers.resize(counts.size());
    parts.resize(counts.size());
    for (size_t i = 0; i < counts.size(); ++i) {
      buffers[i].assign(counts[i], '\xee');
      parts[i].count = counts[i];
      parts[i].out = buffers[i].data();
    }
  }
  // Reads the replies from `stream`, given `piece` bytes at most at a time
  // (into a pipe as into memory); `buffer`: the reader's.
  bool Run(const std::string& stream, size_t piece, uint32_t firstXid = 100, size_t buffer = RecordReader::kBuffer) {
    size_t at = 0;
    RecordReader reader(
        [&](char* out, size_t n) -> ssize_t {
          const size_t take = std::min({n, piece, stream.size() - at});
          std::memcpy(out, stream.data() + at, take);
          at += take;
          return ssize_t(take);
        },
        [&](int pipe, size_t n) -> ssize_t {
          const ssize_t put = write(pipe, stream.data() + at, std::min({n, piece, stream.size() - at}));
          if (put < 0) return errno == EAGAIN ? RecordReader::kPipeFull : -1;
          at += size_t(put);
          return put;
        },
        buffer);
    return ReadReplies(reader, firstXid, parts);
  }
};

TEST(NfsReadReplies, EachReplysDataLandsInItsOwnPartInAnyOrderAndCut) {
  const std::string a = Bytes(300000, 1), b = Bytes(70001, 2), c = Bytes(5, 3);
  for (size_t fragment : {size_t(1) << 30, size_t(65536), size_t(1000), size_t(3)}) {
    for (size_t piece : {size_t(1) << 20, size_t(40000), size_t(4096), size_t(1)}) {
      if (fragment < 100 && piece < 100) continue;  // byte by byte: slow and shows nothing more
      SCOPED_TRACE("fragment " + std::to_string(fragment) + ", piece " + std::to_string(piece));
      Batch batch({300000, 80000, 8, 4});
      // The third reply first, the file's end in the third, an error for the
      // fourth.
      const std::string stream = Record(ReadReply(102, c, true), fragment) +
                                 Record(ReadReply(100, a, false), fragment) + Record(ErrorReply(103, 13), fragment) +
                                 Record(ReadReply(101, b, false), fragment);
      ASSERT_TRUE(batch.Run(stream, piece));
      EXPECT_EQ(batch.parts[0].error, 0);
      EXPECT_EQ(batch.buffers[0], a);
      EXPECT_EQ(batch.parts[1].got, b.size());
      EXPECT_EQ(batch.buffers[1].substr(0, b.size()), b);
      EXPECT_EQ(batch.buffers[1].substr(b.size()), std::string(80000 - b.size(), '\xee'));  // nothing past it
      EXPECT_TRUE(batch.parts[2].eof);
      EXPECT_EQ(batch.buffers[2].substr(0, 5), c);
      EXPECT_EQ(batch.parts[3].error, 13);
      EXPECT_FALSE(batch.parts[0].eof || batch.parts[1].eof);
    }
  }
}

TEST(NfsReadReplies, AStreamOtherThanTheBatchsRepliesFails) {
  const std::string good = ReadReply(100, Bytes(16, 4), false);
  std::string tooLong = ReadReply(100, Bytes(20, 4), false);  // more data than asked
  std::string mismatch = good;
  Put(mismatch, 0);  // a body longer than its data
  struct Case {
    const char* what;
    std::string stream;
  } cases[] = {
      {"a reply to no call of the batch", Record(ReadReply(7, Bytes(16, 4), false), 1 << 20)},
      {"the same reply twice", Record(good, 1 << 20) + Record(good, 1 << 20)},
      {"more data than asked", Record(tooLong, 1 << 20)},
      {"a record cut short", Record(good, 1 << 20).substr(0, 60)},
      {"a call, not a reply",
       [&] {
         std::string s = good;
         s[7] = 0;
         return Record(s, 1 << 20);
       }()},
      {"nothing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Batch batch({16, 16});
    EXPECT_FALSE(batch.Run(c.stream, 1 << 20));
    EXPECT_NE(batch.parts[1].error, 0);
  }
  // Trailing bytes in a reply's record are read past: the next reply still
  // lands.
  Batch batch({16});
  ASSERT_TRUE(batch.Run(Record(mismatch, 1 << 20), 1 << 20));
  EXPECT_EQ(batch.buffers[0], Bytes(16, 4));
}

// A part with a pipe: its data in the pipe up to the pipe's room, the rest in
// the part's memory at the same offset; bytes the reader's buffer took with the
// record's head go into the pipe too.
TEST(NfsReadReplies, APipesPartFillsThePipeThenItsMemory) {
  const std::string data = Bytes(300000, 5);
  struct Case {
    const char* what;
    int room;            // the pipe's
    size_t buffer;       // the reader's
    bool whole;          // all of it fits the pipe
  } cases[] = {
      {"a pipe with room", 1 << 20, 1024, true},
      {"a pipe with room, the head's buffer large", 1 << 20, RecordReader::kBuffer, true},
      {"a pipe of one page", 4096, 1024, false},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t(1) << 20, size_t(3000)}) {
      SCOPED_TRACE(std::string(c.what) + ", piece " + std::to_string(piece));
      int fds[2];
      ASSERT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
      ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, c.room), c.room);
      Batch batch({300000, 8});
      batch.parts[0].pipe = fds[1];
      const std::string stream =
          Record(ReadReply(100, data, false), 65536) + Record(ReadReply(101, Bytes(8, 6), true), 1 << 20);
      ASSERT_TRUE(batch.Run(stream, piece, 100, c.buffer));
      const ReadPart& part = batch.parts[0];
      EXPECT_EQ(part.error, 0);
      EXPECT_EQ(part.got, data.size());
      EXPECT_EQ(part.piped == part.got, c.whole);
      std::string piped(part.piped, '\0');
      size_t have = 0;
      for (ssize_t n; have < piped.size() && (n = read(fds[0], piped.data() + have, piped.size() - have)) > 0;)
        have += size_t(n);
      EXPECT_EQ(have, part.piped);
      char extra;
      EXPECT_EQ(read(fds[0], &extra, 1), -1);  // nothing past it
      EXPECT_EQ(piped + batch.buffers[0].substr(part.piped), data);
      EXPECT_EQ(batch.buffers[1], Bytes(8, 6));  // a part without a pipe, as before
      close(fds[0]);
      close(fds[1]);
    }
  }
}

}  // namespace
