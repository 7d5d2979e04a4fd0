// The loopback NFS server through real RPC: libnfs's raw client against the server, with
// a mount driver that only records what it was asked, over an in-memory file system.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-mount.h>
#include <nfsc/libnfs-raw-nfs.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/FakeFs.h"
#include "tests/support/FakeMountDriver.h"
#include "platform/nfsmount/NfsRpcClient.h"
#include "tests/support/TempDir.h"

namespace {

using vn::test::FakeFs;
using vn::test::FakeNode;
using platform::nfsmount::NfsRpcClient;

using Handle = std::string;

// The result borrows the bytes of h rather than copying them, so h must stay alive and unchanged
// until the call using the handle has been encoded. The const_cast is there because the XDR struct
// has a non-const pointer even for input. The length is carried separately, since handles may hold
// NUL bytes.
nfs_fh3 Fh(const Handle& h) {
  nfs_fh3 fh;
  fh.data.data_len = static_cast<u_int>(h.size());
  fh.data.data_val = const_cast<char*>(h.data());
  return fh;
}

// Shared fixture: each test mounts FakeFs objects through Mount, then talks NFS to the server over
// client_ with the helpers below. Each helper copies what it needs out of the reply inside its
// handler, because libnfs frees the decoded reply once the handler returns.
class KfsTest : public ::testing::Test {
 protected:
  // The driver must be in place before the first kfs_mount, since Mount learns the port and root
  // handle from the request this driver records.
  void SetUp() override {
    driver_ = std::make_shared<vn::test::FakeMountDriver>();
    platform::nfsmount::SetMountDriver(driver_);
  }

  // Mounts a fake file system and connects a client; returns the id.
  int Mount(FakeFs& fs, const std::string& name) {
    std::string mountpoint = (dir_.path() / name).string();
    // kfs_mount receives a pointer into this vector. A push_back that has to grow the vector moves
    // the earlier descriptions and leaves pointers to them dangling, which is why tests with
    // several mounts reserve room first.
    descriptions_.push_back(fs.Describe(mountpoint));
    int id = kfs_mount(&descriptions_.back());
    // A failed mount leaves roots_ and requests_ untouched, so TearDown has nothing to undo for
    // it; callers check for a negative id.
    if (id < 0) return id;
    platform::nfsmount::MountRequest request;
    // The recorded request is the only source of the port and the root handle, so nothing can be
    // sent before the driver has seen the mount.
    EXPECT_TRUE(driver_->WaitMounted(mountpoint, &request));
    port_ = request.port;
    roots_[id] = Handle(request.rootHandle.begin(), request.rootHandle.end());
    requests_[id] = request;
    // Only the first mount connects. Later mounts reuse that connection, and the handle in each
    // call selects the file system, so one client can name objects of two mounts in a single call.
    if (!client_) {
      std::string error;
      client_ = NfsRpcClient::Connect(port_, NFS_PROGRAM, NFS_V3, &error);
      EXPECT_TRUE(client_) << error;
    }
    return id;
  }

  // A status of -1 means that no reply was decoded, which differs from every NFS status the tests
  // expect. The attributes stay zero when the server sends none.
  struct Looked {
    int status = -1;
    Handle handle;
    fattr3 attr{};
  };
  // Both lambdas capture locals by reference, so this relies on Call being done with them by the
  // time it returns. The other helpers have the same shape: one lambda encodes and queues the
  // call, the other unpacks the reply.
  Looked Lookup(const Handle& dir, const std::string& name) {
    Looked out;
    LOOKUP3args args{};
    args.what.dir = Fh(dir);
    args.what.name = const_cast<char*>(name.c_str());
    EXPECT_TRUE(client_->Call([&](rpc_context* r, auto cb, void* p) { return rpc_nfs3_lookup_async(r, cb, &args, p); },
                              [&](int, void* data) {
                                auto* res = static_cast<LOOKUP3res*>(data);
                                out.status = res->status;
                                // The reply body is a union selected by the status; resok may be
                                // read only after NFS3_OK.
                                if (res->status != NFS3_OK) return;
                                auto& ok = res->LOOKUP3res_u.resok;
                                // Assigned with an explicit length because a file's handle ends in
                                // a NUL byte, which a C-string copy would drop.
                                out.handle.assign(ok.object.data.data_val, ok.object.data.data_len);
                                // NFSv3 makes these attributes optional, so the flag has to be
                                // tested before the union member is read.
                                if (ok.obj_attributes.attributes_follow) out.attr = ok.obj_attributes.post_op_attr_u.attributes;
                              }));
    return out;
  }

  struct ReadResult {
    int status = -1;
    std::string data;
    bool eof = false;
  };
  // Returns one reply as it came, with no loop for the rest, so tests can see short reads and the
  // eof flag exactly as the server sent them.
  ReadResult Read(const Handle& fh, uint64_t offset, uint32_t count) {
    ReadResult out;
    READ3args args{};
    args.file = Fh(fh);
    args.offset = offset;
    args.count = count;
    EXPECT_TRUE(client_->Call([&](rpc_context* r, auto cb, void* p) { return rpc_nfs3_read_async(r, cb, &args, p); },
                              [&](int, void* data) {
                                auto* res = static_cast<READ3res*>(data);
                                out.status = res->status;
                                if (res->status != NFS3_OK) return;
                                auto& ok = res->READ3res_u.resok;
                                // Length-based copy: file data may contain NUL bytes and has no
                                // terminator.
                                out.data.assign(ok.data.data_val, ok.data.data_len);
                                out.eof = ok.eof;
                              }));
    return out;
  }

  struct Listing {
    int status = -1;
    std::vector<std::pair<std::string, uint64_t>> entries;  // name, cookie
    bool eof = false;
    char verifier[8] = {};
  };
  // Fetches a single page. To go on, pass the cookie of the last entry received together with the
  // verifier from that reply; a cookie of 0 starts from the beginning.
  Listing ReadDir(const Handle& fh, uint64_t cookie, const char* verifier, uint32_t count) {
    Listing out;
    READDIR3args args{};
    args.dir = Fh(fh);
    args.cookie = cookie;
    // With a null verifier the field keeps the zeros from the initialiser, which is what NFSv3
    // expects along with cookie 0.
    if (verifier) std::memcpy(args.cookieverf, verifier, 8);
    args.count = count;
    EXPECT_TRUE(client_->Call([&](rpc_context* r, auto cb, void* p) { return rpc_nfs3_readdir_async(r, cb, &args, p); },
                              [&](int, void* data) {
                                auto* res = static_cast<READDIR3res*>(data);
                                out.status = res->status;
                                if (res->status != NFS3_OK) return;
                                auto& ok = res->READDIR3res_u.resok;
                                // libnfs may leave entries unaligned: copy each before use.
                                for (void* p = ok.reply.entries; p;) {
                                  entry3 e;
                                  std::memcpy(&e, p, sizeof e);
                                  // Both strings and cookies are copied here, as e.name points
                                  // into the reply that is about to be freed.
                                  out.entries.push_back({e.name, e.cookie});
                                  p = e.nextentry;
                                }
                                out.eof = ok.reply.eof;
                                // Kept so that a test can present it with a later cookie and see
                                // whether the server still accepts the listing as the same one.
                                std::memcpy(out.verifier, ok.cookieverf, 8);
                              }));
    return out;
  }

  // Separate flags record whether the server sent attributes, so a test can tell missing
  // attributes from attributes that are all zero. An absent handle shows as an empty string.
  struct PlusListing {
    int status = -1;
    struct Entry {
      std::string name;
      uint64_t cookie = 0;
      Handle handle;
      bool haveAttr = false;
      fattr3 attr{};
    };
    std::vector<Entry> entries;
    bool eof = false, haveFolderAttr = false;
    char verifier[8] = {};
  };
  PlusListing ReadDirPlus(const Handle& fh, uint64_t cookie, const char* verifier, uint32_t maxcount) {
    PlusListing out;
    READDIRPLUS3args args{};
    args.dir = Fh(fh);
    args.cookie = cookie;
    if (verifier) std::memcpy(args.cookieverf, verifier, 8);
    // Set high so that maxcount, the limit on the full reply, is what decides the page size in
    // these tests.
    args.dircount = 65536;
    args.maxcount = maxcount;
    EXPECT_TRUE(client_->Call(
        [&](rpc_context* r, auto cb, void* p) { return rpc_nfs3_readdirplus_async(r, cb, &args, p); },
        [&](int, void* data) {
          auto* res = static_cast<READDIRPLUS3res*>(data);
          out.status = res->status;
          if (res->status != NFS3_OK) return;
          auto& ok = res->READDIRPLUS3res_u.resok;
          for (void* p = ok.reply.entries; p;) {
            entryplus3 e;
            // Copied to an aligned local first, for the same reason as in ReadDir: the list nodes
            // may be unaligned.
            std::memcpy(&e, p, sizeof e);
            PlusListing::Entry entry;
            entry.name = e.name;
            entry.cookie = e.cookie;
            // Handle and attributes are optional per entry and independent of each other, so each
            // has its own check.
            if (e.name_handle.handle_follows)
              entry.handle.assign(e.name_handle.post_op_fh3_u.handle.data.data_val,
                                  e.name_handle.post_op_fh3_u.handle.data.data_len);
            entry.haveAttr = e.name_attributes.attributes_follow;
            if (entry.haveAttr) std::memcpy(&entry.attr, &e.name_attributes.post_op_attr_u.attributes, sizeof entry.attr);
            out.entries.push_back(entry);
            p = e.nextentry;
          }
          out.eof = ok.reply.eof;
          out.haveFolderAttr = ok.dir_attributes.attributes_follow;
          std::memcpy(out.verifier, ok.cookieverf, 8);
        }));
    return out;
  }

  // Only the mode is filled in. The zeroed remainder means that no initial attributes are
  // requested for UNCHECKED and GUARDED, and gives a zero verifier for EXCLUSIVE.
  int Create(const Handle& dir, const std::string& name, createmode3 mode) {
    int status = -1;
    CREATE3args args{};
    args.where.dir = Fh(dir);
    args.where.name = const_cast<char*>(name.c_str());
    args.how.mode = mode;
    EXPECT_TRUE(client_->Call([&](rpc_context* r, auto cb, void* p) { return rpc_nfs3_create_async(r, cb, &args, p); },
                              [&](int, void* data) { status = static_cast<CREATE3res*>(data)->status; }));
    return status;
  }

  void TearDown() override {
    // The connection is closed before the file systems go away, so no call from this client can be
    // under way during the unmounts. The ids in roots_ include those a test has already unmounted
    // itself, so kfs_unmount may be given such an id again.
    client_.reset();
    for (const auto& [id, root] : roots_) kfs_unmount(id, true);
  }

  // Declared first and therefore destroyed last, after the client, the driver reference and the
  // descriptions.
  vn::test::TempDir dir_;
  std::shared_ptr<vn::test::FakeMountDriver> driver_;
  // Owns the descriptions handed to kfs_mount; elements are added and never removed during a test.
  std::vector<kfs_filesystem> descriptions_ = std::vector<kfs_filesystem>();
  // Mount id to root handle bytes. Fh borrows from these strings, which works because a map does
  // not move its elements when others are added.
  std::map<int, Handle> roots_;
  std::map<int, platform::nfsmount::MountRequest> requests_;
  // Port from the latest successful mount. Tests that open extra connections use it, while client_
  // stays on the one it first connected to.
  uint16_t port_ = 0;
  // Null until the first successful Mount; the call helpers dereference it without a check, so
  // mount first.
  std::unique_ptr<NfsRpcClient> client_;
};

TEST_F(KfsTest, FirstMountGetsIdZeroAndTheRequestTheKernelNeeds) {
  descriptions_.reserve(4);
  FakeFs fs;
  int id = Mount(fs, "m0");
  ASSERT_EQ(id, 0);
  const auto& request = requests_[0];
  // The root's handle is just the decimal mount id, with neither the colon and file id nor the
  // final NUL that a file's handle has.
  EXPECT_EQ(roots_[id], "0");
  EXPECT_EQ(request.serverName, "vn2fs0");
  EXPECT_TRUE(request.readOnly);  // no write callbacks
  EXPECT_NE(request.port, 0);
  // Nothing in this test creates m0, so its presence shows that mounting made the directory, and
  // the check after kfs_unmount shows that unmounting removed it.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "m0"));
  kfs_unmount(id, false);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "m0"));
}

// Calls sent without waiting: each reply is taken in by whichever wait comes next (in any
// order of waiting), a call given up runs no handler when its reply comes, and a call sent
// from inside a reply handler leaves at once (its reply arrives with nothing waiting).
TEST_F(KfsTest, CallsSentAheadAreAnsweredByLaterWaitsAndGivenUpOnesRunNoHandler) {
  FakeFs fs;
  const int id = Mount(fs, "ahead");
  ASSERT_GE(id, 0);
  GETATTR3args args{};
  args.object = Fh(roots_[id]);
  // One starter serves every send below. It holds args by reference, and args borrows the root
  // handle, so both must outlive the last call.
  const NfsRpcClient::Start getattr = [&](rpc_context* r, auto cb, void* p) {
    return rpc_nfs3_getattr_async(r, cb, &args, p);
  };
  int firstOk = 0, lastOk = 0, dropped = 0;
  auto first = client_->Send(getattr, [&](int status, void*) { firstOk += status == RPC_STATUS_SUCCESS; });
  auto givenUp = client_->Send(getattr, [&](int, void*) { ++dropped; });
  auto last = client_->Send(getattr, [&](int status, void*) { lastOk += status == RPC_STATUS_SUCCESS; });
  ASSERT_TRUE(first && givenUp && last);
  // Destroying the Sent object is how a call is given up. Its request has already been sent, so
  // its reply still has to be taken off the stream and discarded.
  givenUp.reset();
  // Waits for the last call first, on purpose: the replies to the earlier two have to be handled
  // on the way to this one.
  EXPECT_TRUE(client_->Await(*last));
  EXPECT_EQ(firstOk, 1);  // answered before the last, during its wait
  // Its handler has already run, so this wait must return true without running it a second time;
  // the counter is checked again below to prove that.
  EXPECT_TRUE(client_->Await(*first));
  EXPECT_EQ(lastOk, 1);
  EXPECT_EQ(firstOk, 1);
  EXPECT_EQ(dropped, 0);

  std::unique_ptr<NfsRpcClient::Sent> chained;
  int chainedOk = 0;
  // The inner send happens while the client is still processing the outer reply, which is the case
  // where a queued request could be left sitting in the output buffer.
  auto outer = client_->Send(getattr, [&](int, void*) {
    chained = client_->Send(getattr, [&](int status, void*) { chainedOk += status == RPC_STATUS_SUCCESS; });
  });
  ASSERT_TRUE(outer);
  ASSERT_TRUE(client_->Await(*outer));
  ASSERT_TRUE(chained);
  // Looks at the socket directly, without letting the client do any work. Readable data within
  // five seconds can only be the reply to the chained call, so the request must have gone out by
  // itself.
  pollfd p{rpc_get_fd(client_->Context()), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 5000), 1) << "the call sent from the handler did not leave";
  EXPECT_TRUE(client_->Await(*chained));
  EXPECT_EQ(chainedOk, 1);
  kfs_unmount(id, false);
}

TEST_F(KfsTest, GetattrAndLookupGiveStableHandlesAndNoIdsForMissingNames) {
  descriptions_.reserve(4);
  FakeFs fs;
  // The node's type, mode, content, listed size and time, in that order. UINT64_MAX as listed size
  // puts no limit on the content, so the size reported is that of "hello".
  fs.nodes["/a.txt"] = FakeNode{KFS_REG, 0x644, "hello", UINT64_MAX, 1000};
  const int id = Mount(fs, "m");
  ASSERT_GE(id, 0);
  const Handle root = roots_[id];

  // Names that do not exist get no file id: many misses, and the next file id is small.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(Lookup(root, "missing" + std::to_string(i)).status, NFS3ERR_NOENT);
  Looked a = Lookup(root, "a.txt");
  ASSERT_EQ(a.status, NFS3_OK);
  // If each miss had used up an id, a.txt would have got one above 200.
  EXPECT_LT(a.attr.fileid, 10u);
  // Spells out a file's handle: mount id, colon, file id, then one NUL. Mount 0 with file id 5
  // would give the four bytes "0:5" and NUL.
  EXPECT_EQ(a.handle, std::to_string(id) + ":" + std::to_string(a.attr.fileid) + std::string(1, '\0'));
  // A second lookup must find the id already registered for this path rather than assign another.
  EXPECT_EQ(Lookup(root, "a.txt").handle, a.handle);
  // The mode crosses the callback interface as hex digits and NFS wants octal: 0x644, which is
  // 1604 in decimal, must arrive as 0644, which is 420.
  EXPECT_EQ(a.attr.mode, 0644u);
  EXPECT_EQ(a.attr.nlink, 1u);
  // The server runs inside the test process, so its files are expected to belong to the test's own
  // user and group.
  EXPECT_EQ(a.attr.uid, getuid());
  EXPECT_EQ(a.attr.gid, getgid());
  EXPECT_EQ(a.attr.size, 5u);

  // "." and ".." resolve through the registry; the root's parent is the root.
  EXPECT_EQ(Lookup(root, "..").attr.fileid, Lookup(root, ".").attr.fileid);

  // Names that are not a valid single component. A slash must not be followed as a path even
  // though a.txt exists, and 256 characters is one more than the longest name allowed.
  struct Case {
    std::string name;
    int status;
  } cases[] = {
      {"", NFS3ERR_NOENT},
      {"a.txt/x", NFS3ERR_NOENT},
      {std::string(256, 'n'), NFS3ERR_NAMETOOLONG},
  };
  // The message prints the length instead of the name, which keeps the output readable for the
  // 256-character case.
  for (const auto& c : cases) EXPECT_EQ(Lookup(root, c.name).status, c.status) << c.name.size();
}

TEST_F(KfsTest, ForgedHandlesGetBadOrStaleHandle) {
  descriptions_.reserve(4);
  FakeFs fs;
  const int id = Mount(fs, "m");
  ASSERT_GE(id, 0);
  // Malformed text or an unused mount gives BADHANDLE, while a well-formed handle for a live mount
  // whose file id is unknown gives STALE. The "0:1" entry states its length of 5 because it holds
  // two NULs, one more than a real handle has. The padded root is exactly 64 bytes, the longest
  // handle NFSv3 permits, and must still parse as the mount id.
  struct Case {
    Handle handle;
    int status;
  } cases[] = {
      {"1024", NFS3ERR_BADHANDLE},
      {std::to_string(id + 7), NFS3ERR_BADHANDLE},  // a free slot
      {"0x", NFS3ERR_BADHANDLE},
      {"-0", NFS3ERR_BADHANDLE},
      {std::string("0:1\0\0", 5), NFS3ERR_BADHANDLE},
      {"99999999999999999999999", NFS3ERR_BADHANDLE},
      {std::to_string(id) + ":987654" + std::string(1, '\0'), NFS3ERR_STALE},
      {std::string(64 - std::to_string(id).size(), '0') + std::to_string(id), NFS3_OK},  // the root, many digits
  };
  for (const auto& c : cases) {
    // Reset for each case, so a status left by the previous handle cannot satisfy the check.
    int status = -1;
    GETATTR3args args{};
    args.object = Fh(c.handle);
    ASSERT_TRUE(client_->Call([&](rpc_context* r, auto cb, void* p) { return rpc_nfs3_getattr_async(r, cb, &args, p); },
                              [&](int, void* data) { status = static_cast<GETATTR3res*>(data)->status; }));
    EXPECT_EQ(status, c.status) << c.handle;
  }
}

TEST_F(KfsTest, ReadStopsAtTheListedSizeAndAnswersRepeatsFromTheLastAnswer) {
  descriptions_.reserve(4);
  FakeFs fs;
  fs.nodes["/f"] = FakeNode{KFS_REG, 0x644, "0123456789", UINT64_MAX, 1000};
  fs.nodes["/d"] = FakeNode{KFS_DIR, 0x755, "", UINT64_MAX, 1000};
  // The content has eight bytes but the listed size is four, to show which of the two limits a
  // read.
  fs.nodes["/listed"] = FakeNode{KFS_REG, 0x644, "abcdefgh", 4, 1000};
  const int id = Mount(fs, "m");
  ASSERT_GE(id, 0);
  Handle f = Lookup(roots_[id], "f").handle;

  ReadResult whole = Read(f, 0, 100);
  EXPECT_EQ(whole.status, NFS3_OK);
  EXPECT_EQ(whole.data, "0123456789");
  EXPECT_TRUE(whole.eof);

  // Every comparison against fs.reads takes a fresh count just before the step, as earlier steps
  // may have reached the fake file system.
  int before = fs.reads;
  ReadResult end = Read(f, 10, 100);
  EXPECT_EQ(end.status, NFS3_OK);
  EXPECT_EQ(end.data, "");
  EXPECT_TRUE(end.eof);
  EXPECT_EQ(fs.reads, before);  // the remote side is not asked past the end

  // The fake now hands back at most three bytes. Asking for six at offset 2 gives "234", and since
  // that ends at 5 of 10, eof must stay false: a short answer is not the end of the file.
  fs.shortRead = 3;
  ReadResult part = Read(f, 2, 6);
  EXPECT_EQ(part.data, "234");
  EXPECT_FALSE(part.eof);
  before = fs.reads;
  EXPECT_EQ(Read(f, 2, 6).data, "234");  // a repeat: answered without the remote side
  EXPECT_EQ(fs.reads, before);

  // Lifts the limit on short reads, so what cuts the next answer to "abcd" is the listed size
  // alone.
  fs.shortRead = -1;
  ReadResult listed = Read(Lookup(roots_[id], "listed").handle, 0, 100);
  EXPECT_EQ(listed.data, "abcd");
  EXPECT_TRUE(listed.eof);

  before = fs.reads;
  // A folder is rejected by its type, before the read callback is reached.
  EXPECT_EQ(Read(Lookup(roots_[id], "d").handle, 0, 100).status, NFS3ERR_INVAL);
  EXPECT_EQ(fs.reads, before);

  // The range 1 to 5 has not been read before, so the failure cannot be hidden by an answer kept
  // from an earlier read.
  fs.failReads = true;
  EXPECT_EQ(Read(f, 1, 4).status, NFS3ERR_IO);
}

// READs are answered on several reader threads and their replies written by hand: many
// connections, each with many calls in flight (the first of each answered through the
// library, which alone knows its id), all get their own bytes in well-formed replies,
// whatever order they come back in.
TEST_F(KfsTest, ManyReadsInFlightOnManyConnectionsGetTheirOwnBytes) {
  descriptions_.reserve(4);
  FakeFs fs;
  constexpr int kFiles = 6;
  constexpr uint32_t kChunk = 262144;
  std::vector<std::string> contents;
  for (int f = 0; f < kFiles; ++f) {
    // File 0 has 16 * 262144 + 3 = 4194307 bytes and file 1 has 1000 more; each size leaves a
    // remainder of 3 when divided by 4, so XDR padding comes into play near the end of a file.
    std::string c(16 * kChunk + 1000 * f + 3, '\0');  // sizes not a multiple of 4
    // Each file gets its own seed, so bytes delivered to the wrong connection or from the wrong
    // offset fail the comparison. The arithmetic is unsigned and wraps by definition, and the top
    // byte is used because the low bits of such a generator repeat quickly.
    uint32_t x = 2654435761u * (f + 1);
    for (auto& ch : c) ch = char((x = x * 1103515245u + 12345u) >> 24);
    fs.nodes["/f" + std::to_string(f)] = FakeNode{KFS_REG, 0x644, c, UINT64_MAX, 1000};
    contents.push_back(std::move(c));
  }
  const int id = Mount(fs, "m");
  ASSERT_GE(id, 0);
  std::vector<Handle> handles;
  // Handles are fetched here, on the main thread, because the threads below each use a client of
  // their own and leave client_ alone.
  for (int f = 0; f < kFiles; ++f) handles.push_back(Lookup(roots_[id], "f" + std::to_string(f)).handle);

  // One slot per thread, so no lock is needed; an empty string means success. The main thread
  // reads them only after the joins.
  std::vector<std::string> failures(kFiles);
  std::vector<std::thread> threads;
  for (int f = 0; f < kFiles; ++f) {
    // f is captured by value because the loop goes on changing it; the rest is by reference and
    // outlives the threads, which are joined in this test.
    threads.emplace_back([&, f] {
      std::string error;
      auto client = NfsRpcClient::Connect(port_, NFS_PROGRAM, NFS_V3, &error);
      if (!client) return void(failures[f] = error);
      // A small receive window: replies leave the server in pieces, between which another
      // reader's reply could slip in if the records were not written whole.
      int small = 16384;
      setsockopt(rpc_get_fd(client->Context()), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      const std::string& want = contents[f];
      // Reads at odd offsets and sizes, past the end too, in rounds of 24 at once: more
      // than a connection's send buffer holds.
      for (int round = 0; round < 3; ++round) {
        // Sized once and not resized afterwards, as the starters index into it while calls are
        // pending.
        std::vector<READ3args> args(24);
        std::vector<NfsRpcClient::Start> starts;
        for (size_t i = 0; i < args.size(); ++i) {
          args[i].file = Fh(handles[f]);
          // The modulus lets an offset fall up to 49 bytes past the end. For file 0 in round 0,
          // call 23 starts from 6029381 and wraps to 1835024.
          args[i].offset = (i * 262147 + round * 1001) % (want.size() + 50);
          // Every fourth call asks for an odd-sized piece: call 3 of round 0 wants 1 + 3 * 4099 =
          // 12298 bytes, while its neighbours want a full chunk.
          args[i].count = i % 4 == 3 ? uint32_t(1 + i * 4099 + round) : kChunk;
          starts.push_back([&args, i](rpc_context* r, NfsRpcClient::Callback cb, void* p) {
            return rpc_nfs3_read_async(r, cb, &args[i], p);
          });
        }
        // Starts all false, so a call whose handler never runs or returns early counts as a
        // failure.
        std::vector<bool> answered(args.size());
        const bool ok = client->CallAll(starts, [&](size_t i, int rpcStatus, void* data) {
          auto* res = static_cast<READ3res*>(data);
          if (rpcStatus != RPC_STATUS_SUCCESS || !res || res->status != NFS3_OK) return;
          const auto& r = res->READ3res_u.resok;
          // Clamped because substr throws when the start lies beyond the end; an offset past the
          // end then expects an empty answer with eof set.
          const uint64_t at = std::min<uint64_t>(args[i].offset, want.size());
          const std::string expected = want.substr(at, std::min<uint64_t>(args[i].count, kChunk));
          // Checks three things per reply: the bytes, the separate count field, and eof, which
          // must be set exactly when the read reaches the end of the file.
          answered[i] = std::string(r.data.data_val, r.data.data_len) == expected && r.count == expected.size() &&
                        bool(r.eof) == (at + expected.size() >= want.size());
        });
        // Notes the first bad call and ends this thread; the other files carry on.
        for (size_t i = 0; i < args.size(); ++i)
          if (!ok || !answered[i])
            return void(failures[f] = "round " + std::to_string(round) + " read " + std::to_string(i));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int f = 0; f < kFiles; ++f) EXPECT_EQ(failures[f], "") << "file " << f;
  EXPECT_EQ(Lookup(roots_[id], "f0").handle, handles[0]);  // the first connection still served
}

// The server's reader threads, by name.
int ReaderThreads() {
  // Works because the server lives in this process: Linux lists each thread under /proc/self/task
  // and gives its name in comm. A thread that exits between the listing and the open merely fails
  // getline and is not counted.
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "kfs-reader") ++count;
  }
  return count;
}

TEST_F(KfsTest, ReadsBeyondTheQueuesBoundWaitForTheServerAndAllAreAnswered) {
  FakeFs fs;
  const std::string content(300000, 'r');
  fs.nodes["/f"] = FakeNode{KFS_REG, 0x644, content, UINT64_MAX, 1000};
  const int id = Mount(fs, "m");
  ASSERT_GE(id, 0);
  const Handle file = Lookup(roots_[id], "f").handle;  // the connection's first call
  // Taken while the server is running, since the expected number of held reads below is worked out
  // from it.
  const int readers = ReaderThreads();
  ASSERT_GT(readers, 0);

  // Far more READs than the queue holds, while every read is held: the readers take one
  // each, the queue fills, and the server answers the next itself, taking no further call
  // off the connection meanwhile. An unbounded queue would take all of them.
  constexpr size_t kCalls = 400;
  fs.holdReads = true;
  std::vector<READ3args> args(kCalls);
  std::vector<NfsRpcClient::Start> starts;
  for (size_t i = 0; i < kCalls; ++i) {
    args[i].file = Fh(file);
    // Offsets are all different, so no call can be answered as a repeat of another. The last read
    // covers 199500 to 200500, well inside the 300000 bytes, so each reply should carry a full
    // 1000 bytes.
    args[i].offset = i * 500;
    args[i].count = 1000;
    starts.push_back([&args, i](rpc_context* r, NfsRpcClient::Callback cb, void* p) {
      return rpc_nfs3_read_async(r, cb, &args[i], p);
    });
  }
  size_t answered = 0;
  bool ok = false;
  // CallAll blocks until the replies are in, and none comes while reads are held, so it needs a
  // thread of its own while the main thread watches.
  std::thread caller([&] {
    ok = client_->CallAll(starts, [&](size_t i, int rpcStatus, void* data) {
      auto* res = static_cast<READ3res*>(data);
      if (rpcStatus != RPC_STATUS_SUCCESS || !res || res->status != NFS3_OK) return;
      const auto& r = res->READ3res_u.resok;
      if (std::string(r.data.data_val, r.data.data_len) == content.substr(args[i].offset, 1000)) ++answered;
    });
  });
  // The limit keeps a server that never reaches the expected count from hanging the test; the
  // check further down then fails instead.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fs.waitingReads < readers + 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The expected count has just been reached; the pause gives any excess read time to show up,
  // without which a server that takes too many calls could pass.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // One held read per reader thread plus the one the server took on itself. This is an EXPECT
  // because leaving here would destroy a thread that is still joinable and end the process.
  EXPECT_EQ(fs.waitingReads, readers + 1);
  // Must come before the join, as the caller cannot finish until the held reads are let go.
  fs.holdReads = false;
  caller.join();
  // Both ok and the counter are written by the caller thread and are read only now that it has
  // been joined.
  EXPECT_TRUE(ok);
  EXPECT_EQ(answered, kCalls);
}

TEST_F(KfsTest, ReaddirCookiesVerifierAndReplySize) {
  descriptions_.reserve(4);
  FakeFs fs;
  fs.nodes["/only"] = FakeNode{};
  const int id = Mount(fs, "m");
  ASSERT_GE(id, 0);
  const Handle root = roots_[id];

  Listing first = ReadDir(root, 0, nullptr, 4096);
  ASSERT_EQ(first.status, NFS3_OK);
  ASSERT_EQ(first.entries.size(), 3u);
  // An entry's cookie is its position counted from 1, so passing it back means to continue after
  // that entry.
  EXPECT_EQ(first.entries[0], (std::pair<std::string, uint64_t>{".", 1}));
  EXPECT_EQ(first.entries[1], (std::pair<std::string, uint64_t>{"..", 2}));
  EXPECT_EQ(first.entries[2], (std::pair<std::string, uint64_t>{"only", 3}));
  EXPECT_TRUE(first.eof);

  // Resuming after the last entry is a valid request with an empty result and eof, not an error.
  Listing again = ReadDir(root, 3, first.verifier, 4096);
  EXPECT_EQ(again.status, NFS3_OK);
  EXPECT_TRUE(again.entries.empty());
  EXPECT_TRUE(again.eof);

  // A cookie past 32 bits is checked as it is, not cut.
  Listing far = ReadDir(root, (1ull << 32) + 1, first.verifier, 4096);
  // Cut to 32 bits the cookie would be 1 and the reply would hold ".." and "only"; taken at full
  // width it lies past the end.
  EXPECT_TRUE(far.entries.empty());
  EXPECT_TRUE(far.eof);

  // Replies fit the client's byte count: two entries, then too small for any.
  Listing two = ReadDir(root, 0, nullptr, 24 + 2 * 28);
  // The limit of 80 bytes is 24 for the fixed part and 28 for each of two entries. The limit of 30
  // below cannot hold even one, which would need 52, so the server must report that instead of
  // sending an empty page.
  EXPECT_EQ(two.entries.size(), 2u);
  EXPECT_FALSE(two.eof);
  EXPECT_EQ(ReadDir(root, 0, nullptr, 30).status, NFS3ERR_TOOSMALL);

  // A changed folder time makes the old verifier out of date, so a cookie from the earlier listing
  // has to be refused rather than applied to different contents.
  fs.nodes["/"].mtime = 5000;
  EXPECT_EQ(ReadDir(root, 3, first.verifier, 4096).status, NFS3ERR_BAD_COOKIE);
}

// READDIRPLUS: each entry with the attributes and handle a LOOKUP of its name gives, paged
// by the client's byte count with the same cookies and verifier rules as READDIR.
TEST_F(KfsTest, ReaddirplusGivesEachEntrysAttributesAndHandle) {
  descriptions_.reserve(4);
  FakeFs fs;
  fs.nodes["/a.txt"] = FakeNode{KFS_REG, 0x644, "hello", UINT64_MAX, 1000};
  fs.nodes["/sub"] = FakeNode{KFS_DIR, 0x755, "", UINT64_MAX, 1000};
  const int id = Mount(fs, "m");
  ASSERT_GE(id, 0);
  const Handle root = roots_[id];

  PlusListing all = ReadDirPlus(root, 0, nullptr, 65536);
  ASSERT_EQ(all.status, NFS3_OK);
  ASSERT_EQ(all.entries.size(), 4u);
  EXPECT_TRUE(all.eof);
  EXPECT_TRUE(all.haveFolderAttr);
  // Uses LOOKUP as the reference for every entry, "." and ".." included, so both procedures must
  // agree on ids and handles.
  for (const auto& e : all.entries) {
    SCOPED_TRACE(e.name);
    Looked looked = Lookup(root, e.name);
    ASSERT_EQ(looked.status, NFS3_OK);
    EXPECT_EQ(e.handle, looked.handle);
    ASSERT_TRUE(e.haveAttr);
    EXPECT_EQ(e.attr.fileid, looked.attr.fileid);
    EXPECT_EQ(e.attr.type, looked.attr.type);
    EXPECT_EQ(e.attr.size, looked.attr.size);
  }
  // Index 2 is a.txt, the first name after the two dot entries, with the five bytes of "hello".
  EXPECT_EQ(all.entries[2].attr.size, 5u);

  // Pages: the fixed part of a reply (112 bytes) and room for "." and ".." (128 to 132
  // bytes each, by their handles' length) but not for a third entry.
  PlusListing two = ReadDirPlus(root, 0, nullptr, 112 + 2 * 128 + 20);
  // The limit comes to 388 bytes. Two entries bring the reply to between 368 and 376, which leaves
  // 20 bytes at most, far short of a third.
  ASSERT_EQ(two.status, NFS3_OK);
  ASSERT_EQ(two.entries.size(), 2u);
  EXPECT_FALSE(two.eof);
  // Carries on exactly where the first page stopped, so the two pages together must give all four
  // entries with none repeated.
  PlusListing rest = ReadDirPlus(root, two.entries.back().cookie, two.verifier, 65536);
  ASSERT_EQ(rest.entries.size(), 2u);
  EXPECT_EQ(rest.entries[0].name, all.entries[2].name);
  EXPECT_TRUE(rest.eof);
  // The fixed part fits in 120 bytes but not a single entry, hence an error and not an empty page.
  EXPECT_EQ(ReadDirPlus(root, 0, nullptr, 120).status, NFS3ERR_TOOSMALL);

  fs.nodes["/"].mtime = 5000;
  EXPECT_EQ(ReadDirPlus(root, 2, two.verifier, 65536).status, NFS3ERR_BAD_COOKIE);
}

// Names removed while a folder's listing goes on page by page are left out of the next
// page, and the names after them still come, in order.
TEST_F(KfsTest, ReaddirplusLeavesOutNamesGoneSinceTheListingAndKeepsTheRest) {
  descriptions_.reserve(4);
  FakeFs fs;
  for (const char* name : {"/a", "/b", "/c", "/d"}) fs.nodes[name] = FakeNode{};
  const int id = Mount(fs, "m");
  ASSERT_GE(id, 0);
  const Handle root = roots_[id];
  PlusListing two = ReadDirPlus(root, 0, nullptr, 112 + 2 * 128 + 20);  // "." and ".."
  ASSERT_EQ(two.entries.size(), 2u);
  // Erasing the nodes directly leaves the root's time as it was, so the verifier still matches and
  // the listing continues. Starting the page with a missing name checks that the server skips it
  // rather than stopping there.
  fs.nodes.erase("/a");  // the first name of the next page
  fs.nodes.erase("/c");
  PlusListing rest = ReadDirPlus(root, two.entries.back().cookie, two.verifier, 65536);
  ASSERT_EQ(rest.status, NFS3_OK);
  std::vector<std::string> names;
  for (const auto& e : rest.entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b", "d"}));
  // Skipped names must not keep the page from being recognised as the last.
  EXPECT_TRUE(rest.eof);
}

TEST_F(KfsTest, CreateRenameAndTheStatusFilters) {
  descriptions_.reserve(4);
  FakeFs fs, other;
  fs.nodes["/exists"] = FakeNode{};
  const int id = Mount(fs, "m");
  ASSERT_GE(id, 0);
  const int id2 = Mount(other, "o");
  ASSERT_GE(id2, 0);
  const Handle root = roots_[id];

  // GUARDED demands that the name be new, so the same mode fails for "exists" and succeeds for
  // "new".
  EXPECT_EQ(Create(root, "exists", GUARDED), NFS3ERR_EXIST);
  EXPECT_EQ(Create(root, "new", GUARDED), NFS3_OK);
  EXPECT_TRUE(fs.nodes.count("/new"));
  EXPECT_EQ(Create(root, "x", EXCLUSIVE), NFS3ERR_NOTSUPP);

  // errno values: one the procedure accepts, one outside NFS, one NFS has but CREATE may not answer.
  struct Case {
    int error;
    int status;
  } cases[] = {{28, NFS3ERR_NOSPC}, {99, NFS3ERR_IO}, {18, NFS3ERR_SERVERFAULT}};
  for (const auto& c : cases) {
    // The fake fails its next operation with this errno. UNCHECKED is used so that the reply
    // reflects that error and not a clash over the name.
    fs.nextError = c.error;
    EXPECT_EQ(Create(root, "e", UNCHECKED), c.status) << c.error;
  }
  // Cleared so the lookups and renames that follow meet a working file system.
  fs.nextError = 0;

  // Taken before the rename, to compare with the handle found under the new name at the end.
  Looked n = Lookup(root, "new");
  int status = -1;
  RENAME3args rename{};
  rename.from.dir = Fh(root);
  rename.from.name = const_cast<char*>("new");
  // The target folder belongs to the other mount. The server is expected to reject that handle,
  // and "new" must be left in place for the second attempt.
  rename.to.dir = Fh(roots_[id2]);
  rename.to.name = const_cast<char*>("moved");
  ASSERT_TRUE(client_->Call([&](rpc_context* r, auto cb, void* p) { return rpc_nfs3_rename_async(r, cb, &rename, p); },
                            [&](int, void* data) { status = static_cast<RENAME3res*>(data)->status; }));
  EXPECT_EQ(status, NFS3ERR_BADHANDLE);

  // Only the target folder changes; the rest of the request is sent again as it was.
  rename.to.dir = Fh(root);
  ASSERT_TRUE(client_->Call([&](rpc_context* r, auto cb, void* p) { return rpc_nfs3_rename_async(r, cb, &rename, p); },
                            [&](int, void* data) { status = static_cast<RENAME3res*>(data)->status; }));
  EXPECT_EQ(status, NFS3_OK);
  // The handle follows the object to its new name.
  EXPECT_EQ(Lookup(root, "moved").handle, n.handle);
}

TEST_F(KfsTest, FixedAnswersAndUnsupportedProcedures) {
  descriptions_.reserve(4);
  FakeFs fs;
  const int id = Mount(fs, "m");
  ASSERT_GE(id, 0);
  // Borrows the string held in roots_, which this test does not modify, so the same handle can go
  // into every request below.
  nfs_fh3 root = Fh(roots_[id]);

  FSINFO3args info{root};
  uint64_t maxfilesize = 0;
  uint32_t rtmax = 0;
  ASSERT_TRUE(client_->Call([&](rpc_context* r, auto cb, void* p) { return rpc_nfs3_fsinfo_async(r, cb, &info, p); },
                            [&](int, void* data) {
                              auto* res = static_cast<FSINFO3res*>(data);
                              maxfilesize = res->FSINFO3res_u.resok.maxfilesize;
                              rtmax = res->FSINFO3res_u.resok.rtmax;
                            }));
  // The largest signed 64-bit value.
  EXPECT_EQ(maxfilesize, 0x7fffffffffffffffull);
  // 1 MiB, the largest READ the server announces.
  EXPECT_EQ(rtmax, 1048576u);

  FSSTAT3args stat{root};
  uint64_t tbytes = 0, fbytes = 0;
  ASSERT_TRUE(client_->Call([&](rpc_context* r, auto cb, void* p) { return rpc_nfs3_fsstat_async(r, cb, &stat, p); },
                            [&](int, void* data) {
                              auto* res = static_cast<FSSTAT3res*>(data);
                              tbytes = res->FSSTAT3res_u.resok.tbytes;
                              fbytes = res->FSSTAT3res_u.resok.fbytes;
                            }));
  EXPECT_EQ(tbytes, 8192u);
  EXPECT_EQ(fbytes, 4096u);

  int status = -1;
  // These three NFSv3 results all begin with their status, so a single handler can read it without
  // knowing which result type it was given.
  auto statusOf = [&](int, void* data) { status = *static_cast<int*>(data); };
  MKNOD3args mknod{};
  mknod.where.dir = root;
  mknod.where.name = const_cast<char*>("n");
  // The type has to be a real one because it selects which union arm is encoded; a FIFO needs no
  // device numbers.
  mknod.what.type = NF3FIFO;
  ASSERT_TRUE(client_->Call([&](rpc_context* r, auto cb, void* p) { return rpc_nfs3_mknod_async(r, cb, &mknod, p); }, statusOf));
  EXPECT_EQ(status, NFS3ERR_NOTSUPP);
  LINK3args link{};
  link.file = root;
  link.link.dir = root;
  link.link.name = const_cast<char*>("l");
  ASSERT_TRUE(client_->Call([&](rpc_context* r, auto cb, void* p) { return rpc_nfs3_link_async(r, cb, &link, p); }, statusOf));
  EXPECT_EQ(status, NFS3ERR_NOTSUPP);
  COMMIT3args commit{};
  commit.file = root;
  ASSERT_TRUE(client_->Call([&](rpc_context* r, auto cb, void* p) { return rpc_nfs3_commit_async(r, cb, &commit, p); }, statusOf));
  EXPECT_EQ(status, NFS3ERR_NOTSUPP);

  // MOUNT answers but mounts nothing.
  std::string error;
  // MOUNT is a different RPC program, so it gets its own client, though on the same port as NFS.
  auto mount = NfsRpcClient::Connect(port_, MOUNT_PROGRAM, MOUNT_V3, &error);
  ASSERT_TRUE(mount) << error;
  int mountStatus = -1;
  ASSERT_TRUE(mount->Call([&](rpc_context* r, auto cb, void* p) { return rpc_mount3_mnt_async(r, cb, const_cast<char*>("/"), p); },
                          [&](int, void* data) { mountStatus = static_cast<mountres3*>(data)->fhs_status; }));
  EXPECT_EQ(mountStatus, MNT3ERR_NOTSUPP);
}

// Raw records no library sends: the server answers with an error or closes the stream,
// and keeps serving others.
TEST_F(KfsTest, HostileRecordsGetAStatusOrAClosedConnection) {
  descriptions_.reserve(4);
  FakeFs fs;
  const int id = Mount(fs, "m");
  ASSERT_GE(id, 0);
  // Sends the bytes on a fresh connection and returns the raw reply, record mark included. An
  // empty string means that the connection ended, or ten seconds passed, with nothing received.
  auto send = [&](const std::string& bytes) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(write(s, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    std::string reply;
    pollfd p{s, POLLIN, 0};
    char buf[4096];
    while (poll(&p, 1, 10000) > 0) {
      ssize_t n = read(s, buf, sizeof buf);
      // Covers both an orderly close and a reset; whatever had arrived by then is returned.
      if (n <= 0) break;
      reply.append(buf, n);
      if (reply.size() >= 4) {
        uint32_t mark;
        std::memcpy(&mark, reply.data(), 4);
        // The top bit of the record mark flags the last fragment and the low 31 bits give its
        // length, so reading stops once the mark and that many bytes are in, without waiting for a
        // close.
        if (reply.size() >= 4 + (ntohl(mark) & 0x7fffffff)) break;
      }
    }
    close(s);
    return reply;
  };
  // XDR words are four bytes, most significant first.
  auto word = [](uint32_t v) {
    v = htonl(v);
    return std::string(reinterpret_cast<char*>(&v), 4);
  };
  auto call = [&](uint32_t proc, const std::string& body) {
    // An RPC call header: transaction id 7, message type 0 for a call, RPC version 2, program
    // 100003 version 3, the procedure, then an empty credential and an empty verifier of two words
    // each. That makes 40 bytes before the body.
    std::string msg = word(7) + word(0) + word(2) + word(100003) + word(3) + word(proc) + word(0) + word(0) +
                      word(0) + word(0) + body;
    // Marks the message as a single, final fragment. A body of 72 bytes gives a message of 112 and
    // a mark of 0x80000070.
    return word(0x80000000u | msg.size()) + msg;
  };
  // A record of 2 GiB announced: closed, nothing allocated for it.
  EXPECT_EQ(send(word(0xffffffffu) + "xxxx"), "");
  // A 65-byte handle: GARBAGE_ARGS (accept status 4 after the verifier).
  std::string reply = send(call(1, word(65) + std::string(68, '1')));
  // Guards the substr below. The accept status sits at offset 24, after the record mark,
  // transaction id, message type, reply status and the verifier's flavor and length, at four bytes
  // each.
  ASSERT_GE(reply.size(), 28u);
  EXPECT_EQ(reply.substr(24, 4), word(4));
  // A name announced as 4 GiB long.
  reply = send(call(3, word(1) + "0\0\0\0" + word(0xfffffff0u)));
  ASSERT_GE(reply.size(), 28u);
  EXPECT_EQ(reply.substr(24, 4), word(4));
  // The server still serves.
  EXPECT_EQ(Lookup(roots_[id], ".").status, NFS3_OK);
}

TEST_F(KfsTest, ConnectionsOfOtherUsersAreRefused) {
  // Only root can switch to another user id, so elsewhere the test is skipped rather than failed.
  if (getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  if (access("/usr/bin/setpriv", X_OK) != 0 || access("/usr/bin/python3", X_OK) != 0)
    GTEST_SKIP() << "needs setpriv and /usr/bin/python3";
  descriptions_.reserve(4);
  FakeFs fs;
  const int id = Mount(fs, "m");
  ASSERT_GE(id, 0);
  // A NULL call from uid 65534: the server closes (or resets) the connection unanswered.
  std::string script =
      "import socket,struct,sys\n"
      "s=socket.create_connection(('127.0.0.1'," + std::to_string(port_) + "))\n"
      "m=struct.pack('>10I',7,0,2,100003,3,0,0,0,0,0)\n"
      "s.sendall(struct.pack('>I',0x80000000|len(m))+m)\n"
      "s.settimeout(10)\n"
      "try:\n"
      "  d=s.recv(100)\n"
      "except ConnectionResetError:\n"
      "  d=b''\n"
      "sys.exit(0 if d==b'' else 1)\n";
  vn::test::WriteFile(dir_ / "client.py", script);
  // The script is run by user 65534, who needs to enter the temporary folder and read the file
  // inside it.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  std::filesystem::permissions(dir_ / "client.py", std::filesystem::perms(0644));
  std::string command = "setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 " + (dir_ / "client.py").string();
  // The script exits with 0 only if the connection ends without a byte. A reply exits with 1, and
  // a timeout raises an exception it does not catch, which also gives a nonzero status.
  EXPECT_EQ(system(command.c_str()), 0);
  EXPECT_EQ(Lookup(roots_[id], ".").status, NFS3_OK);  // our own user still served
}

TEST_F(KfsTest, UnmountPausesOnBusyThenForcesAndForcedStopsForce) {
  descriptions_.reserve(4);
  FakeFs fs, other;
  const int id = Mount(fs, "busy");
  ASSERT_GE(id, 0);
  const int id2 = Mount(other, "forced");
  ASSERT_GE(id2, 0);
  // Far more refusals than a sensible number of attempts, so an ordinary unmount cannot succeed
  // just by waiting.
  driver_->SetBusyUnmounts(1000);
  kfs_unmount(id, false);
  auto busy = driver_->UnmountsOf((dir_ / "busy").string());
  // At least two ordinary attempts have to come before the final one, which is checked below to be
  // the forced one.
  ASSERT_GE(busy.size(), 3u);
  EXPECT_LT(busy.size(), 100u);  // paused between attempts, not spinning
  EXPECT_EQ(busy.back().mode, platform::nfsmount::UnmountMode::Force);

  // Asked to force from the start, it must do so in a single attempt with no ordinary one before
  // it.
  kfs_unmount(id2, true);
  auto forced = driver_->UnmountsOf((dir_ / "forced").string());
  ASSERT_EQ(forced.size(), 1u);
  EXPECT_EQ(forced[0].mode, platform::nfsmount::UnmountMode::Force);
}

TEST_F(KfsTest, TableFullAndMountFailures) {
  // Room for exactly what is added below: one mount that fails, a full table, and one too many. No
  // push_back then moves a description that is in use.
  descriptions_.reserve(KFS_MAX_FILESYSTEMS + 2);
  driver_->SetMountError(EPERM);
  FakeFs fs;
  descriptions_.push_back(fs.Describe((dir_ / "x").string()));
  // Cleared so that EPERM can only have come from the call below.
  errno = 0;
  EXPECT_EQ(kfs_mount(&descriptions_.back()), -1);
  EXPECT_EQ(errno, EPERM);
  driver_->SetMountError(0);
  // Filling the entire table after a failed mount also shows that the failure gave its slot back.
  for (int i = 0; i < KFS_MAX_FILESYSTEMS; ++i) {
    descriptions_.push_back(fs.Describe((dir_ / ("f" + std::to_string(i))).string()));
    // Calls kfs_mount directly and not through Mount, so these ids are not in roots_ and TearDown
    // will not unmount them; the loop at the end does.
    ASSERT_GE(kfs_mount(&descriptions_.back()), 0) << i;
  }
  descriptions_.push_back(fs.Describe((dir_ / "last").string()));
  EXPECT_EQ(kfs_mount(&descriptions_.back()), -1);
  EXPECT_EQ(errno, KFS_ETOOMANY);
  testing::internal::CaptureStderr();
  kfs_perror("mount");
  // The text has the caller's prefix, a colon and a space, and ends without a newline.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mount: KFS maximum filesystems exceeded.");
  for (int i = 0; i < KFS_MAX_FILESYSTEMS; ++i) kfs_unmount(i, true);
}

}  // namespace
