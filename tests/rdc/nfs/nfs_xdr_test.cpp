// The wire routines of the loopback NFS server: exact bytes and the bounds on what a peer
// may make the server allocate.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rdc/nfs/KfsInternal.h"

namespace {

// XDR carries integers as four big-endian bytes, so Word(64) yields 00 00 00 40 on a host of
// either byte order.
std::string Word(uint32_t v) {
  v = htonl(v);
  return std::string(reinterpret_cast<char*>(&v), 4);
}

// Decodes bytes with an xdrproc into a zeroed object, then frees it.
template <typename T>
bool Decodes(xdrproc_t proc, const std::string& bytes) {
  T object;
  // The decoders allocate a buffer where they find a null pointer, and xdr_free follows whatever
  // pointers the object holds, so leftover stack bytes here would be written through or freed.
  std::memset(&object, 0, sizeof object);
  XDR xdr;
  xdrmem_create(&xdr, const_cast<char*>(bytes.data()), bytes.size(), XDR_DECODE);
  bool ok = proc(&xdr, &object);
  // Runs even when decoding failed, because a decoder may have allocated earlier fields before it
  // reached the bad one.
  xdr_free(proc, reinterpret_cast<char*>(&object));
  return ok;
}

template <typename T>
std::string Encode(xdrproc_t proc, T* object) {
  char buffer[4096];
  XDR xdr;
  xdrmem_create(&xdr, buffer, sizeof buffer, XDR_ENCODE);
  // Output that does not fit in the buffer makes the proc return false and fails here. The ASSERT
  // macros need a void function, so the check is an EXPECT.
  EXPECT_TRUE(proc(&xdr, object));
  return std::string(buffer, xdr_getpos(&xdr));
}

// XDR pads opaque data to a multiple of four, so the 65-byte handle comes with 68 bytes and the
// 1025-byte strings with 1028. The input is then long enough, and the refusal comes from the
// bound.
TEST(NfsXdr, BoundsOfWhatAPeerSends) {
  struct Case {
    const char* what;
    xdrproc_t proc;
    std::string bytes;
    bool decodes;
  } cases[] = {
      {"64-byte handle", (xdrproc_t)xdr_nfs_fh3, Word(64) + std::string(64, '1'), true},
      {"65-byte handle", (xdrproc_t)xdr_nfs_fh3, Word(65) + std::string(68, '1'), false},
      {"1024-byte dirpath", (xdrproc_t)xdr_dirpath, Word(1024) + std::string(1024, 'p'), true},
      {"1025-byte dirpath", (xdrproc_t)xdr_dirpath, Word(1025) + std::string(1028, 'p'), false},
      {"1025-byte name", (xdrproc_t)xdr_filename3, Word(1025) + std::string(1028, 'n'), false},
      {"name announced as 4 GiB", (xdrproc_t)xdr_filename3, Word(0xfffffff0u), false},
      {"write data past 262144", (xdrproc_t)xdr_WRITE3args,
       Word(1) + "0\0\0\0" + Word(0) + Word(0) + Word(0) + Word(2) + Word(262145), false},
      {"65 auth flavors", (xdrproc_t)xdr_mountres3, Word(0) + Word(1) + "0\0\0\0" + Word(65), false},
  };
  for (const auto& c : cases) {
    // The proc writes through an untyped pointer, so T must be the type it decodes. A case with a
    // new proc needs its own branch, or it falls through to mountres3.
    bool ok = c.proc == (xdrproc_t)xdr_nfs_fh3        ? Decodes<nfs_fh3>(c.proc, c.bytes)
              : c.proc == (xdrproc_t)xdr_dirpath      ? Decodes<dirpath>(c.proc, c.bytes)
              : c.proc == (xdrproc_t)xdr_filename3    ? Decodes<filename3>(c.proc, c.bytes)
              : c.proc == (xdrproc_t)xdr_WRITE3args   ? Decodes<WRITE3args>(c.proc, c.bytes)
                                                      : Decodes<mountres3>(c.proc, c.bytes);
    EXPECT_EQ(ok, c.decodes) << c.what;
  }
}

TEST(NfsXdr, EncodesOnlyTheSelectedArms) {
  // SETATTR with the access time set to the server's time carries no time.
  SETATTR3args args;
  // Zero discriminants mean "not set": mode, uid, gid, size and the guard each encode as one zero
  // word.
  std::memset(&args, 0, sizeof args);
  char h[] = "0";
  args.object.data = {1, h};
  args.new_attributes.atime.set_it = SET_TO_SERVER_TIME;
  args.new_attributes.mtime.set_it = SET_TO_CLIENT_TIME;
  args.new_attributes.mtime.set_mtime_u.mtime = {7, 8};
  std::string bytes = Encode((xdrproc_t)xdr_SETATTR3args, &args);
  // The literal is given its length because a plain C string would end at the first NUL and lose
  // the padding.
  EXPECT_EQ(bytes, Word(1) + std::string("0\0\0\0", 4) + Word(0) + Word(0) + Word(0) + Word(0) + Word(1) + Word(2) +
                       Word(7) + Word(8) + Word(0));

  // A failed LOOKUP: status and the empty directory attributes, nothing else.
  LOOKUP3res res;
  std::memset(&res, 0, sizeof res);
  res.status = NFS3ERR_NOENT;
  // NFS3ERR_NOENT is 2 on the wire.
  EXPECT_EQ(Encode((xdrproc_t)xdr_LOOKUP3res, &res), Word(2) + Word(0));

  // A READDIR list: a boolean before each entry, false at the end.
  READDIR3res dir;
  // A zero status is NFS3_OK, which selects the resok arm filled in below.
  std::memset(&dir, 0, sizeof dir);
  // The null nextentry ends the list after this one entry.
  entry3 e{};
  e.fileid = 5;
  char name[] = "ab";
  e.name = {2, name};
  e.cookie = 1;
  dir.READDIR3res_u.resok.reply.entries = &e;
  dir.READDIR3res_u.resok.reply.eof = TRUE;
  // In order: status, absent directory attributes, the 8-byte verifier, entry present, 64-bit
  // fileid 5, the name "ab" padded to four, 64-bit cookie 1, end of list, eof.
  EXPECT_EQ(Encode((xdrproc_t)xdr_READDIR3res, &dir), Word(0) + Word(0) + std::string(8, '\0') + Word(1) + Word(0) +
                                                          Word(5) + Word(2) + std::string("ab\0\0", 4) + Word(0) +
                                                          Word(1) + Word(0) + Word(1));
}

TEST(NfsHandles, ChildPathsAreConfined) {
  struct Case {
    const char* dir;
    // A std::string keeps the embedded NUL of the "a\0b" case.
    std::string name;
    nfsstat3 status;
    const char* path;
  } cases[] = {
      {"/", "a", NFS3_OK, "/a"},
      {"/d", "a b", NFS3_OK, "/d/a b"},
      {"/d", ".", NFS3_OK, "/d"},
      {"/d/e", "..", NFS3_OK, "/d"},
      {"/d", "..", NFS3_OK, "/"},
      {"/", "..", NFS3_OK, "/"},
      {"/", "", NFS3ERR_NOENT, ""},
      {"/", "a/b", NFS3ERR_NOENT, ""},
      {"/", std::string("a\0b", 3), NFS3ERR_NOENT, ""},
      {"/", std::string(255, 'n'), NFS3_OK, nullptr},
      {"/", std::string(256, 'n'), NFS3ERR_NAMETOOLONG, ""},
  };
  for (const auto& c : cases) {
    filename3 name{static_cast<u_int>(c.name.size()), const_cast<char*>(c.name.data())};
    std::string out;
    EXPECT_EQ(kfs::ChildPath(c.dir, name, &out), c.status) << c.name;
    // A null path marks a case where only the status is checked.
    if (c.status == NFS3_OK && c.path) {
      EXPECT_EQ(out, c.path);
    }
  }
  // A path past 1023 bytes is refused, never cut.
  std::string deep = "/" + std::string(200, 'd') + "/" + std::string(200, 'd') + "/" + std::string(200, 'd') + "/" +
                     std::string(200, 'd') + "/" + std::string(200, 'd');
  // Five 201-byte components make 1005 bytes; a slash and these 30 bring the path to 1036, though
  // the name alone is well within 255.
  std::string last(30, 'x');
  filename3 name{static_cast<u_int>(last.size()), last.data()};
  std::string out;
  EXPECT_EQ(kfs::ChildPath(deep, name, &out), NFS3ERR_NAMETOOLONG);
}

}  // namespace
