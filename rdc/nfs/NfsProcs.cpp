// The NFS version 3 procedures and the MOUNT version 3 program of KFS, and their dispatch.
// Everything here runs on KFS's server thread, one request at a time; results live in
// static storage until the next request. READ is dispatched to NfsRead.cpp.
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "rdc/nfs/NfsProcsInternal.h"

namespace kfs {

// ---- errors ----

nfsstat3 Reduce(int error, nfsstat3 fallback) {
  // The listed numbers are passed on unchanged as NFS status codes, so a callback's 28 becomes
  // NFS3ERR_NOSPC. Everything else gives the fallback, including 0: a callback that fails without
  // setting its error can therefore not turn into NFS3_OK.
  switch (error) {
    case 1: case 2: case 5: case 6: case 13: case 17: case 18: case 19: case 20: case 21: case 22:
    case 27: case 28: case 30: case 31: case 63: case 66: case 69:
      return static_cast<nfsstat3>(error);
    default:
      return fallback;
  }
}

// Limits a status to those the calling procedure may answer; one outside the list becomes
// NFS3ERR_SERVERFAULT. Lookup's list lacks NFS3ERR_NOTDIR, for example, so a getattr failing with
// 20 reaches the client as SERVERFAULT.
nfsstat3 Accept(nfsstat3 status, std::initializer_list<nfsstat3> allowed) {
  if (status == NFS3_OK) return status;
  return std::find(allowed.begin(), allowed.end(), status) != allowed.end() ? status : NFS3ERR_SERVERFAULT;
}

// ---- attributes ----

namespace {

// Takes the low three bits of each hexadecimal digit and packs them as octal digits: 0x755 gives
// 5, then 5 << 3, then 7 << 6, together 0755. Bits above the three classes are dropped.
uint32_t ModeFromKfs(uint32_t m) {
  uint32_t out = 0;
  for (int cls = 0; cls < 3; ++cls) out |= ((m >> (4 * cls)) & 7u) << (3 * cls);
  return out;
}

// The inverse of ModeFromKfs: 0644 becomes 0x644. Set-uid, set-gid and sticky bits lie above the
// nine bits read here and do not reach the chmod callback, so 04755 arrives as 0x755.
uint32_t ModeToKfs(uint32_t m) {
  uint32_t out = 0;
  for (int cls = 0; cls < 3; ++cls) out |= ((m >> (3 * cls)) & 7u) << (4 * cls);
  return out;
}

}  // namespace

// The result is cleared before the callback runs, so a failed getattr leaves zeros. SetAttr,
// Access and ListFolder rely on this where they ignore the status.
nfsstat3 AttrOf(const Object& o, const std::string& path, fattr3* out, uint64_t fileid) {
  kfs_attr a{};
  int error = 0;
  std::memset(out, 0, sizeof *out);
  if (!o.fs.getattr(path.c_str(), &a, &error, o.fs.context)) return Reduce(error, NFS3ERR_NOENT);
  // The protocol's type codes start at 1 and follow the order of KFS's, so KFS_DIR (1) becomes
  // NF3DIR (2) and KFS_FIFO (6) becomes NF3FIFO (7). A code past KFS_FIFO is shown as a regular
  // file.
  out->type = static_cast<ftype3>(a.type <= KFS_FIFO ? a.type + 1 : uint32_t{NF3REG});
  out->mode = ModeFromKfs(a.mode);
  out->nlink = 1;
  // The ids of the process, asked once: a listing answers them for every name.
  static const uid_t uid = getuid();
  static const gid_t gid = getgid();
  out->uid = uid;
  out->gid = gid;
  out->size = a.size;
  out->used = a.used;
  // A caller that already has the id passes it and saves a registry lookup. Otherwise an id may be
  // assigned here, which is why this comes after getattr has succeeded.
  out->fileid = fileid != 0 ? fileid : FileIdOf(o.fsid, path);
  // The protocol's time fields have 32 bits, so the 64-bit values of the callback are narrowed
  // here.
  out->atime = {static_cast<uint32>(a.atime.sec), static_cast<uint32>(a.atime.nsec)};
  out->mtime = {static_cast<uint32>(a.mtime.sec), static_cast<uint32>(a.mtime.nsec)};
  out->ctime = {static_cast<uint32>(a.ctime.sec), static_cast<uint32>(a.ctime.nsec)};
  return NFS3_OK;
}

// Stands in for an XDR routine where a procedure has no arguments or no result: it moves no bytes
// and reports success, so the library carries on with an empty body.
bool_t XdrNothing(XDR*, ...) { return TRUE; }

// Releases what svc_getargs allocated inside the arguments, using the same XDR routine that
// decoded them. The argument struct itself belongs to the caller.
bool FreeArgs(SVCXPRT* xprt, xdrproc_t proc, void* args) {
  if (svc_freeargs(xprt, proc, static_cast<caddr_t>(args))) return true;
  syslog(LOG_ERR, "unable to free arguments");
  // Dropping the connection is enough: the library closes it when it sees the end.
  shutdown(xprt->xp_fd, SHUT_RDWR);
  return false;
}

namespace {

// The flag chooses the union's arm, and the encoder sends attributes only when it is TRUE. Results
// start cleared, so without this call a reply simply carries none.
void SetAttrFollow(post_op_attr* p, const fattr3& a) {
  p->attributes_follow = TRUE;
  p->post_op_attr_u.attributes = a;
}

// ---- SETATTR's steps, shared with CREATE, MKDIR and SYMLINK ----

// A time_how as the integer the peer sent. Its union has a default arm, so the decoder takes
// any value; only the named ones may be read as the enum.
int TimeHow(const time_how& how) {
  // The copy below reads exactly one int from the start of the struct, so the two sizes have to
  // agree.
  static_assert(sizeof(time_how) == sizeof(int));
  int value;
  std::memcpy(&value, &how, sizeof value);
  return value;
}

bool KnownTimeHow(int how) { return how == DONT_CHANGE || how == SET_TO_SERVER_TIME || how == SET_TO_CLIENT_TIME; }

// Applies the requested changes in the order size, mode, times, and stops at the first failure;
// steps already done stay done. Times follow the size so that a modification time altered by
// truncate does not replace the one the client asked for.
nfsstat3 ApplySattr(const Object& o, const std::string& path, const sattr3& s) {
  int error = 0;
  void* ctx = o.fs.context;
  const int atimeHow = TimeHow(s.atime.set_it), mtimeHow = TimeHow(s.mtime.set_it);
  // Refused before anything is changed.
  if (!KnownTimeHow(atimeHow) || !KnownTimeHow(mtimeHow)) return NFS3ERR_INVAL;
  if (s.size.set_it && !o.fs.truncate(path.c_str(), s.size.set_size3_u.size, &error, ctx))
    return Reduce(error, NFS3ERR_NOENT);
  if (s.mode.set_it && !o.fs.chmod(path.c_str(), ModeToKfs(s.mode.set_mode3_u.mode), &error, ctx))
    return Reduce(error, NFS3ERR_NOENT);
  // With both times at DONT_CHANGE the callback is not called at all.
  if (atimeHow != DONT_CHANGE || mtimeHow != DONT_CHANGE) {
    kfs_time at{}, mt{};
    const kfs_time* pa = nullptr;
    const kfs_time* pm = nullptr;
    if (atimeHow == SET_TO_CLIENT_TIME) {
      at = {s.atime.set_atime_u.atime.seconds, s.atime.set_atime_u.atime.nseconds};
      pa = &at;
    }
    if (mtimeHow == SET_TO_CLIENT_TIME) {
      mt = {s.mtime.set_mtime_u.mtime.seconds, s.mtime.set_mtime_u.mtime.nseconds};
      pm = &mt;
    }
    if (!o.fs.utimes(path.c_str(), pa, pm, &error, ctx)) return Reduce(error, NFS3ERR_NOENT);
  }
  // No callback changes ownership, so a request succeeds only if it names the owner AttrOf already
  // reports, the process's own uid. For the group, 0 is accepted as well; in both cases nothing is
  // changed.
  if (s.uid.set_it && s.uid.set_uid3_u.uid != getuid()) return NFS3ERR_NOTSUPP;
  if (s.gid.set_it && s.gid.set_gid3_u.gid != getgid() && s.gid.set_gid3_u.gid != 0) return NFS3ERR_NOTSUPP;
  return NFS3_OK;
}

// ---- static results ----
// Plain arrays or never destroyed: the detached server thread may still serve while the
// process's static objects are destroyed at exit.

char g_handle[NFS3_FHSIZE];
// Holds ReadLink's answer until the reply is encoded, which happens after the procedure has
// returned. Text longer than 1023 bytes is cut to fit.
char g_pathBuffer[kMaxPath];
// A listing's entries: allocated once, and only the pages a reply fills are ever touched.
entry3* const g_entries = new entry3[kMaxDirEntries];
entryplus3* const g_plusEntries = new entryplus3[kMaxDirEntries];
// Runs parallel to g_plusEntries: slot i holds the handle bytes that entry i points to, so neither
// may be reused before the reply has been sent.
char (*const g_handles)[NFS3_FHSIZE] = new char[kMaxDirEntries][NFS3_FHSIZE];
// Name bytes for both kinds of listing, one slot per entry. The extra byte is for the terminating
// zero; ListFolder skips names longer than kMaxName, so the copies made by its callers fit.
char (*const g_names)[kMaxName + 1] = new char[kMaxDirEntries][kMaxName + 1];

// ---- procedures ----

void* Null(void*, svc_req*) {
  // Dispatch replies only when it gets a non-null result, so even an empty answer needs an
  // address. XdrNothing never reads what it points to.
  static char nothing;
  return &nothing;
}

void* GetAttr(void* a, svc_req*) {
  static GETATTR3res res;
  auto* args = static_cast<GETATTR3args*>(a);
  std::memset(&res, 0, sizeof res);
  Object o;
  res.status = Resolve(args->object, &o);
  // The status goes out as Reduce made it, without Accept's narrowing.
  if (res.status == NFS3_OK) res.status = AttrOf(o, o.path, &res.GETATTR3res_u.resok.obj_attributes);
  return &res;
}

void* SetAttr(void* a, svc_req*) {
  static SETATTR3res res;
  auto* args = static_cast<SETATTR3args*>(a);
  std::memset(&res, 0, sizeof res);
  Object o;
  res.status = Resolve(args->object, &o);
  if (res.status != NFS3_OK) return &res;
  // A guarded SETATTR goes ahead only if the object still has the change time the client last saw;
  // otherwise the client gets NFS3ERR_NOT_SYNC and nothing is changed.
  if (args->guard.check) {
    fattr3 attr;
    // The status can be ignored: if getattr fails, the change time is zero, and a guard with any
    // other time does not match.
    AttrOf(o, o.path, &attr);
    const nfstime3& want = args->guard.sattrguard3_u.obj_ctime;
    if (attr.ctime.seconds != want.seconds || attr.ctime.nseconds != want.nseconds) {
      res.status = NFS3ERR_NOT_SYNC;
      return &res;
    }
  }
  res.status = ApplySattr(o, o.path, args->new_attributes);
  return &res;
}

void* Lookup(void* a, svc_req*) {
  static LOOKUP3res res;
  auto* args = static_cast<LOOKUP3args*>(a);
  std::memset(&res, 0, sizeof res);
  Object o;
  std::string path;
  res.status = Resolve(args->what.dir, &o);
  // Each step runs only while the status is still NFS3_OK, so the first failure is the one
  // reported and path is used only when it was filled in.
  if (res.status == NFS3_OK) res.status = ChildPath(o.path, args->what.name, &path);
  if (res.status != NFS3_OK) return &res;
  fattr3 attr;
  // Only objects that exist get a file id, so clients cannot grow the registry.
  res.status = Accept(AttrOf(o, path, &attr), {NFS3ERR_NOENT, NFS3ERR_IO, NFS3ERR_ACCES, NFS3ERR_NAMETOOLONG,
                                              NFS3ERR_STALE, NFS3ERR_BADHANDLE});
  if (res.status != NFS3_OK) return &res;
  // The result refers to the bytes in g_handle rather than holding them, so they must stay
  // untouched until Dispatch has encoded the reply. One buffer is enough because a reply other
  // than a listing carries at most one handle.
  MakeHandle(o.fsid, attr.fileid, g_handle, &res.LOOKUP3res_u.resok.object);
  SetAttrFollow(&res.LOOKUP3res_u.resok.obj_attributes, attr);
  return &res;
}

void* Access(void* a, svc_req*) {
  static ACCESS3res res;
  auto* args = static_cast<ACCESS3args*>(a);
  std::memset(&res, 0, sizeof res);
  Object o;
  fattr3 attr{};
  // When the handle does not resolve or getattr fails, attr stays zero. Mode 0 then grants
  // nothing, and the reply is a success with an empty set of rights.
  if (Resolve(args->object, &o) == NFS3_OK) AttrOf(o, o.path, &attr);
  bool owner = attr.uid == getuid(), group = attr.gid == getgid();
  // Shifting the bit by 6 or 3 selects the owner's or group's digit. Rights from the classes add
  // up: for mode 0640 and a matching owner, read (0400) and write (0200) are granted and execute
  // (0100) is not.
  auto allowed = [&](uint32_t bit) {  // bit: 4 read, 2 write, 1 execute
    return ((attr.mode & (bit << 6)) && owner) || ((attr.mode & (bit << 3)) && group) || (attr.mode & bit);
  };
  uint32_t access = 0;
  if (allowed(4)) access |= ACCESS3_READ;
  if (allowed(2)) access |= ACCESS3_MODIFY | ACCESS3_EXTEND | ACCESS3_DELETE;
  if (allowed(1)) access |= ACCESS3_LOOKUP | ACCESS3_EXECUTE;
  res.status = NFS3_OK;
  res.ACCESS3res_u.resok.access = access;
  return &res;
}

void* ReadLink(void* a, svc_req*) {
  static READLINK3res res;
  auto* args = static_cast<READLINK3args*>(a);
  std::memset(&res, 0, sizeof res);
  Object o;
  res.status = Resolve(args->symlink, &o);
  if (res.status != NFS3_OK) return &res;
  char* text = nullptr;
  int error = 0;
  bool ok = o.fs.readlink(o.path.c_str(), &text, &error, o.fs.context);
  // A callback that reports success but hands back no text counts as a failure, with NFS3ERR_INVAL
  // unless it set an error.
  if (ok && text) {
    std::snprintf(g_pathBuffer, sizeof g_pathBuffer, "%s", text);
    res.READLINK3res_u.resok.data = g_pathBuffer;
  } else {
    res.status = Accept(Reduce(error, NFS3ERR_INVAL), {NFS3ERR_IO, NFS3ERR_ACCES, NFS3ERR_INVAL, NFS3ERR_STALE,
                                                      NFS3ERR_BADHANDLE, NFS3ERR_NOTSUPP});
  }
  // The text was copied to g_pathBuffer above, since the reply is encoded after this. The call
  // also covers a failed callback that left text null, which free accepts.
  std::free(text);
  return &res;
}

void* Write(void* a, svc_req*) {
  static WRITE3res res;
  auto* args = static_cast<WRITE3args*>(a);
  std::memset(&res, 0, sizeof res);
  Object o;
  res.status = Resolve(args->file, &o);
  if (res.status != NFS3_OK) return &res;
  // The client's count is only a claim; the bytes that really arrived also bound the write, so the
  // callback is not told to read past the data. A count of 5000 with 4096 bytes of data gives
  // 4096.
  uint64_t count = std::min<uint64_t>({args->count, kMaxTransfer, args->data.data_len});
  int error = 0;
  int64_t written = o.fs.write(o.path.c_str(), args->data.data_val, args->offset, count, &error, o.fs.context);
  if (written < 0) {
    res.status = Accept(Reduce(error, NFS3ERR_IO), {NFS3ERR_IO, NFS3ERR_ACCES, NFS3ERR_INVAL, NFS3ERR_FBIG,
                                                    NFS3ERR_NOSPC, NFS3ERR_ROFS, NFS3ERR_DQUOT, NFS3ERR_STALE,
                                                    NFS3ERR_BADHANDLE});
    return &res;
  }
  // A short write is reported as such, and the client sends the rest again. A callback that claims
  // more than it was given is held to count; the negative case has already returned, so the
  // conversion to unsigned is sound.
  res.WRITE3res_u.resok.count = static_cast<count3>(std::min<uint64_t>(written, count));
  // Tells the client the data is already committed, so it has no need to follow up with COMMIT,
  // which kNfs answers with NFS3ERR_NOTSUPP.
  res.WRITE3res_u.resok.committed = FILE_SYNC;
  return &res;
}

// Used for failures of the creating callback and of the attributes applied afterwards.
// NFS3ERR_INVAL is absent, so an unknown time_how, which SETATTR refuses with that code, comes out
// of a creation as NFS3ERR_SERVERFAULT.
const std::initializer_list<nfsstat3> kCreateAllowed = {
    NFS3ERR_IO,    NFS3ERR_ACCES, NFS3ERR_EXIST, NFS3ERR_NOTDIR,    NFS3ERR_NOSPC,   NFS3ERR_ROFS,
    NFS3ERR_NAMETOOLONG, NFS3ERR_DQUOT, NFS3ERR_STALE, NFS3ERR_BADHANDLE, NFS3ERR_NOTSUPP};

enum class Kind { File, Dir, Link };

// CREATE, MKDIR and SYMLINK: make the object, apply the attributes, undo on failure.
template <typename Res>
void MakeObject(Res* res, const diropargs3& where, Kind kind, const sattr3* attrs, const char* target,
                bool guarded) {
  Object o;
  std::string path;
  res->status = Resolve(where.dir, &o);
  if (res->status == NFS3_OK) res->status = ChildPath(o.path, where.name, &path);
  if (res->status != NFS3_OK) return;
  fattr3 attr;
  // Only a guarded creation looks first. Without it the callback is called even if the name
  // exists, and its own error decides what the client hears.
  if (guarded && AttrOf(o, path, &attr) == NFS3_OK) {
    res->status = NFS3ERR_EXIST;
    return;
  }
  int error = 0;
  void* ctx = o.fs.context;
  bool made = kind == Kind::File  ? o.fs.create(path.c_str(), &error, ctx)
              : kind == Kind::Dir ? o.fs.mkdir(path.c_str(), &error, ctx)
                                  : o.fs.symlink(path.c_str(), target, &error, ctx);
  if (!made) {
    res->status = Accept(Reduce(error, NFS3ERR_IO), kCreateAllowed);
    return;
  }
  // ApplySattr works on the new object by path, so it can run only after the callback has made it.
  nfsstat3 status = attrs ? Accept(ApplySattr(o, path, *attrs), kCreateAllowed) : NFS3_OK;
  if (status != NFS3_OK) {
    // The result of the removal is not checked: status was computed before, so the client gets the
    // error that stopped the attributes.
    if (kind == Kind::File) o.fs.remove(path.c_str(), &error, ctx);
    if (kind == Kind::Dir) o.fs.rmdir(path.c_str(), &error, ctx);
    res->status = status;
    return;
  }
  auto& ok = res->resok();
  // If the new object's attributes cannot be read, the creation still counts as a success. The
  // reply then carries neither handle nor attributes, and the client has to look the name up.
  if (AttrOf(o, path, &attr) == NFS3_OK) {
    ok.obj.handle_follows = TRUE;
    MakeHandle(o.fsid, attr.fileid, g_handle, &ok.obj.post_op_fh3_u.handle);
    SetAttrFollow(&ok.obj_attributes, attr);
  }
}

// Adapters giving the three results one shape for MakeObject.
struct CreateRes : CREATE3res {
  CREATE3resok& resok() { return CREATE3res_u.resok; }
};
struct MkdirRes : MKDIR3res {
  MKDIR3resok& resok() { return MKDIR3res_u.resok; }
};
struct SymlinkRes : SYMLINK3res {
  SYMLINK3resok& resok() { return SYMLINK3res_u.resok; }
};

void* Create(void* a, svc_req*) {
  static CreateRes res;
  auto* args = static_cast<CREATE3args*>(a);
  // The adapter adds no data to CREATE3res, so clearing the base part clears the whole object.
  // Mkdir and Symlink do the same with theirs.
  std::memset(static_cast<CREATE3res*>(&res), 0, sizeof(CREATE3res));
  // An exclusive creation carries a verifier in the union in place of attributes, so it has to be
  // turned away before obj_attributes is read below.
  if (args->how.mode == EXCLUSIVE) {
    res.status = NFS3ERR_NOTSUPP;
    return &res;
  }
  MakeObject(&res, args->where, Kind::File, &args->how.createhow3_u.obj_attributes, nullptr,
             args->how.mode == GUARDED);
  // The pointer travels as void* to xdr_CREATE3res, so it must be the address of the base struct
  // that routine expects.
  return static_cast<CREATE3res*>(&res);
}

void* Mkdir(void* a, svc_req*) {
  static MkdirRes res;
  auto* args = static_cast<MKDIR3args*>(a);
  std::memset(static_cast<MKDIR3res*>(&res), 0, sizeof(MKDIR3res));
  // MKDIR has no guarded form in the protocol; an existing name is reported by the mkdir callback,
  // and kCreateAllowed lets NFS3ERR_EXIST through.
  MakeObject(&res, args->where, Kind::Dir, &args->attributes, nullptr, false);
  return static_cast<MKDIR3res*>(&res);
}

void* Symlink(void* a, svc_req*) {
  static SymlinkRes res;
  auto* args = static_cast<SYMLINK3args*>(a);
  std::memset(static_cast<SYMLINK3res*>(&res), 0, sizeof(SYMLINK3res));
  const char* target = args->symlink.symlink_data ? args->symlink.symlink_data : "";
  MakeObject(&res, args->where, Kind::Link, &args->symlink.symlink_attributes, target, false);
  return static_cast<SYMLINK3res*>(&res);
}

template <typename Res>
void* NotSupported(void*, svc_req*) {
  // Each result type gets its own static object. Clearing it sets the "attributes follow" flags in
  // the failure arm to FALSE, so the encoder sends a status and no stale attributes.
  static Res res;
  std::memset(&res, 0, sizeof res);
  res.status = NFS3ERR_NOTSUPP;
  return &res;
}

template <typename Res, typename Args>
void* RemoveLike(void* a, bool dir) {
  // Static per instantiation, so REMOVE and RMDIR each have their own result although they share
  // this body.
  static Res res;
  auto* args = static_cast<Args*>(a);
  std::memset(&res, 0, sizeof res);
  Object o;
  std::string path;
  res.status = Resolve(args->object.dir, &o);
  if (res.status == NFS3_OK) res.status = ChildPath(o.path, args->object.name, &path);
  if (res.status != NFS3_OK) return &res;
  int error = 0;
  bool ok = dir ? o.fs.rmdir(path.c_str(), &error, o.fs.context) : o.fs.remove(path.c_str(), &error, o.fs.context);
  // The status is still the NFS3_OK left by ChildPath, and the cleared result says that no
  // attributes follow.
  if (ok) return &res;
  // The two lists differ in what only a folder can report: error 66 passes as NFS3ERR_NOTEMPTY for
  // RMDIR but becomes NFS3ERR_SERVERFAULT for REMOVE.
  if (dir)
    res.status = Accept(Reduce(error, NFS3ERR_IO),
                        {NFS3ERR_NOENT, NFS3ERR_IO, NFS3ERR_ACCES, NFS3ERR_EXIST, NFS3ERR_NOTDIR, NFS3ERR_INVAL,
                         NFS3ERR_ROFS, NFS3ERR_NAMETOOLONG, NFS3ERR_NOTEMPTY, NFS3ERR_STALE, NFS3ERR_BADHANDLE,
                         NFS3ERR_NOTSUPP});
  else
    res.status = Accept(Reduce(error, NFS3ERR_IO),
                        {NFS3ERR_NOENT, NFS3ERR_IO, NFS3ERR_ACCES, NFS3ERR_NOTDIR, NFS3ERR_ROFS,
                         NFS3ERR_NAMETOOLONG, NFS3ERR_STALE, NFS3ERR_BADHANDLE, NFS3ERR_NOTSUPP});
  return &res;
}

void* Remove(void* a, svc_req*) { return RemoveLike<REMOVE3res, REMOVE3args>(a, false); }
void* Rmdir(void* a, svc_req*) { return RemoveLike<RMDIR3res, RMDIR3args>(a, true); }

void* Rename(void* a, svc_req*) {
  static RENAME3res res;
  auto* args = static_cast<RENAME3args*>(a);
  std::memset(&res, 0, sizeof res);
  Object from, to;
  std::string fromPath, toPath;
  res.status = Resolve(args->from.dir, &from);
  if (res.status == NFS3_OK) res.status = Resolve(args->to.dir, &to);
  // The two folders come as separate handles and may belong to different volumes. The rename
  // callback of one cannot reach into the other, so such a pair is refused before any path is
  // built.
  if (res.status == NFS3_OK && from.fsid != to.fsid) res.status = NFS3ERR_BADHANDLE;
  if (res.status == NFS3_OK) res.status = ChildPath(from.path, args->from.name, &fromPath);
  if (res.status == NFS3_OK) res.status = ChildPath(to.path, args->to.name, &toPath);
  if (res.status != NFS3_OK) return &res;
  int error = 0;
  if (!from.fs.rename(fromPath.c_str(), toPath.c_str(), &error, from.fs.context)) {
    res.status = Accept(Reduce(error, NFS3ERR_IO),
                        {NFS3ERR_NOENT, NFS3ERR_IO, NFS3ERR_ACCES, NFS3ERR_EXIST, NFS3ERR_XDEV, NFS3ERR_NOTDIR,
                         NFS3ERR_ISDIR, NFS3ERR_INVAL, NFS3ERR_NOSPC, NFS3ERR_ROFS, NFS3ERR_MLINK,
                         NFS3ERR_NAMETOOLONG, NFS3ERR_NOTEMPTY, NFS3ERR_DQUOT, NFS3ERR_STALE, NFS3ERR_BADHANDLE,
                         NFS3ERR_NOTSUPP});
    return &res;
  }
  // Handles carry file ids, not paths, so the registry has to follow the move for a client's open
  // handle to find the object under its new path. This happens only after the callback has
  // succeeded; a failed rename leaves the ids as they were.
  SwapFileIds(from.fsid, fromPath, toPath);
  return &res;
}

// Bytes of a READDIR reply: its fixed part, and each entry's. A READDIRPLUS entry adds
// its attributes and handle, and its reply the folder's attributes.
constexpr uint64_t kReaddirFixed = 4 + 4 + NFS3_COOKIEVERFSIZE + 4 + 4;
// The encoded size of fattr3: five 4-byte fields, five 8-byte ones (size, used, rdev, fsid,
// fileid) and three times of 8 bytes, 20 + 40 + 24.
constexpr uint64_t kFattrSize = 84;
// Flag for "another entry", file id, name length, the name padded to a multiple of 4, and cookie.
// A 5-byte name is padded to 8, so its entry takes 4 + 8 + 4 + 8 + 8 = 32 bytes.
uint64_t EntrySize(size_t nameLength) { return 4 + 8 + 4 + ((nameLength + 3) & ~size_t{3}) + 8; }
// Attribute flag and attributes, then handle flag, handle length and the padded handle. A 5-byte
// handle adds 4 + 84 + 4 + 4 + 8 = 104 bytes.
uint64_t PlusExtra(size_t handleLength) { return 4 + kFattrSize + 4 + 4 + ((handleLength + 3) & ~size_t{3}); }

// What READDIR and READDIRPLUS share: the folder resolved, the client's cookie verifier
// checked and the folder's given, its names listed from the client's cookie. Each usable
// name goes to add(slot, position, name, length, path): slot is the number of entries
// added so far, and add answers whether it added the entry there, left the name out (gone
// since the listing: the slot stays free for the next) or found the reply full. Sets the
// reply's eof; the entries added, or the error.
// The names of the folder listed last, kept for the replies that go on with its listing
// (a folder of thousands comes in several): a listing from its start asks the file system
// again. Its folder's file id is never given to another object, of this file system or a
// later one. Server thread only.
struct LastListing {
  int fsid = -1;
  uint64_t fileid = 0;
  char verifier[NFS3_COOKIEVERFSIZE] = {};
  // Owned by this struct and freed when another listing replaces it. Null means that nothing is
  // kept, whatever the other fields say.
  kfs_name_list* names = nullptr;
};
LastListing& lastListing() {
  // Allocated and never destroyed, for the same reason as the static results above.
  static auto* last = new LastListing;
  return *last;
}

enum class Listed { kAdded, kLeftOut, kFull };

// A cookie is the index in the name list at which to go on: an entry at position 99 carries cookie
// 100, and a request with cookie 100 starts at names[100]. This holds only while the same list is
// used, hence the verifier and the kept listing.
template <typename Add>
nfsstat3 ListFolder(const nfs_fh3& dir, uint64_t cookie, const char* clientVerifier, Object* o,
                    char* verifierOut, bool_t* eof, Add add) {
  nfsstat3 status = Resolve(dir, o);
  if (status != NFS3_OK) return status;
  fattr3 attr{};
  AttrOf(*o, o->path, &attr);
  // Starts as zeros so that the bytes after the text are defined; the comparisons below cover the
  // whole array, not just the string.
  char verifier[NFS3_COOKIEVERFSIZE] = {};
  std::snprintf(verifier, sizeof verifier, "%x", attr.mtime.seconds);
  static const char empty[NFS3_COOKIEVERFSIZE] = {};
  // A new listing has cookie 0 and a zero verifier, and there is nothing to check yet. Any other
  // request must bring back the verifier computed from the folder's present modification time, or
  // its cookie may point into a different list.
  bool fresh = cookie == 0 && std::memcmp(clientVerifier, empty, sizeof empty) == 0;
  if (!fresh && std::memcmp(clientVerifier, verifier, sizeof verifier) != 0) return NFS3ERR_BAD_COOKIE;
  std::memcpy(verifierOut, verifier, sizeof verifier);
  LastListing& last = lastListing();
  // The kept names serve only the same folder of the same file system under the same verifier.
  // Clients listing two folders in turn push out each other's list, and the callback is then
  // simply asked again.
  const bool goesOn = cookie != 0 && last.names && last.fsid == o->fsid && last.fileid == o->fileid &&
                      std::memcmp(last.verifier, verifier, sizeof verifier) == 0;
  if (!goesOn) {
    kfs_name_list_free(last.names);
    // Cleared before the callback runs: if readdir fails, the function returns early, and the next
    // request must not find a pointer to the freed list.
    last.names = nullptr;
    kfs_name_list* fresh = kfs_name_list_create();
    int error = 0;
    if (!fresh || !o->fs.readdir(o->path.c_str(), fresh, &error, o->fs.context)) {
      kfs_name_list_free(fresh);
      return Accept(Reduce(error, NFS3ERR_NOTDIR), {NFS3ERR_IO, NFS3ERR_ACCES, NFS3ERR_NOTDIR, NFS3ERR_STALE,
                                                    NFS3ERR_BADHANDLE, NFS3ERR_BAD_COOKIE, NFS3ERR_NOTSUPP,
                                                    NFS3ERR_TOOSMALL});
    }
    ReserveFileIds(o->fsid, fresh->count);
    // The folder's identity is recorded together with its names and only once readdir has
    // succeeded, so the two always describe the same listing.
    last.fsid = o->fsid;
    last.fileid = o->fileid;
    std::memcpy(last.verifier, verifier, sizeof verifier);
    last.names = fresh;
  }
  const kfs_name_list* names = last.names;
  uint32_t filled = 0;
  // A cookie at or past the end of the list skips the loop and gives a successful, empty reply
  // with eof set.
  uint64_t position = cookie;
  // The second condition keeps slot numbers within the static arrays, which have kMaxDirEntries
  // elements.
  for (; position < names->count && filled < kMaxDirEntries; ++position) {
    const char* name = names->names[position];
    size_t length = std::strlen(name);
    filename3 fn{static_cast<u_int>(length), const_cast<char*>(name)};
    std::string path;
    // A name that could not be used in a later LOOKUP is left out. Its position is still counted,
    // so the cookies of the names after it remain true list indexes.
    if (length > kMaxName || ChildPath(o->path, fn, &path) != NFS3_OK) continue;
    const Listed listed = add(filled, position, name, length, path);
    // Leaves before position advances, so the name that did not fit counts as remaining and is the
    // first one of the next reply.
    if (listed == Listed::kFull) break;
    if (listed == Listed::kAdded) ++filled;
  }
  bool more = position < names->count;
  // Not one entry fitted although names remain. An empty reply without eof would give the client
  // no new cookie to go on from, so it is told that its buffer is too small.
  if (filled == 0 && more) return NFS3ERR_TOOSMALL;
  *eof = !more;
  return NFS3_OK;
}

// Links entry `index` of a static entry array after the previous one.
template <typename Entry>
void Link(Entry* entries, uint32_t index, Entry** head) {
  // The slot may still hold a link from an earlier reply, so it is made the end of the chain
  // first. Slots must be filled in order from 0, because slot 0 sets the head and each later one
  // is hung on the one before.
  entries[index].nextentry = nullptr;
  if (index > 0) entries[index - 1].nextentry = &entries[index];
  else *head = &entries[0];
}

void* ReadDir(void* a, svc_req*) {
  static READDIR3res res;
  auto* args = static_cast<READDIR3args*>(a);
  std::memset(&res, 0, sizeof res);
  auto& ok = res.READDIR3res_u.resok;
  Object o;
  // Entries from the cookie's position, as many as fit the client's byte count.
  uint64_t bytes = kReaddirFixed;
  res.status = ListFolder(args->dir, args->cookie, args->cookieverf, &o, ok.cookieverf, &ok.reply.eof,
                          [&](uint32_t i, uint64_t position, const char* name, size_t length, const std::string& path) {
                            // The client's limit covers the whole reply, so bytes starts at the
                            // fixed 24. With a count of 100 and 5-byte names of 32 bytes each, two
                            // entries make 88 and the third, at 120, ends the reply.
                            if (bytes + EntrySize(length) > args->count) return Listed::kFull;
                            bytes += EntrySize(length);
                            entry3& e = g_entries[i];
                            std::memcpy(g_names[i], name, length + 1);
                            e.fileid = FileIdOf(o.fsid, path);
                            e.name = {static_cast<u_int>(length), g_names[i]};
                            // The cookie names the entry after this one, so the client can hand it
                            // back as it is to continue.
                            e.cookie = position + 1;
                            Link(g_entries, i, &ok.reply.entries);
                            return Listed::kAdded;
                          });
  return &res;
}

// READDIR with each entry's attributes and handle, so a client lists a folder "ls -l"
// style in one round instead of a LOOKUP per name.
void* ReadDirPlus(void* a, svc_req*) {
  static READDIRPLUS3res res;
  auto* args = static_cast<READDIRPLUS3args*>(a);
  std::memset(&res, 0, sizeof res);
  auto& ok = res.READDIRPLUS3res_u.resok;
  Object o;
  // Two budgets run side by side: bytes is the whole reply and is held against maxcount, dirBytes
  // counts only the plain directory information and is held against dircount. The folder's own
  // attributes, added after the listing, are included in bytes from the start.
  uint64_t bytes = kReaddirFixed + 4 + kFattrSize, dirBytes = 0;
  res.status = ListFolder(
      args->dir, args->cookie, args->cookieverf, &o, ok.cookieverf, &ok.reply.eof,
      [&](uint32_t i, uint64_t position, const char* name, size_t length, const std::string& path) {
        // The handle (by the name's file id) first: a name that does not fit ends the reply
        // before its attributes are asked; the next reply starts with it and asks them then.
        entryplus3& e = g_plusEntries[i];
        // The slot may hold an earlier reply's entry, or one left out a moment ago; clearing it
        // resets both "follows" flags until the entry is accepted.
        std::memset(&e, 0, sizeof e);
        const uint64_t fileid = FileIdOf(o.fsid, path);
        MakeHandle(o.fsid, fileid, g_handles[i], &e.name_handle.post_op_fh3_u.handle);
        const uint64_t size = EntrySize(length) + PlusExtra(e.name_handle.post_op_fh3_u.handle.data.data_len);
        if (bytes + size > args->maxcount || dirBytes + EntrySize(length) > args->dircount) return Listed::kFull;
        fattr3 attr;
        // A name gone since the listing is left out, and its slot goes to the next one.
        if (AttrOf(o, path, &attr, fileid) != NFS3_OK) return Listed::kLeftOut;
        // The budgets grow only after the attributes have been read, so a name left out costs the
        // reply nothing.
        bytes += size;
        dirBytes += EntrySize(length);
        std::memcpy(g_names[i], name, length + 1);
        e.fileid = attr.fileid;
        e.name = {static_cast<u_int>(length), g_names[i]};
        e.cookie = position + 1;
        SetAttrFollow(&e.name_attributes, attr);
        e.name_handle.handle_follows = TRUE;
        Link(g_plusEntries, i, &ok.reply.entries);
        return Listed::kAdded;
      });
  // These attributes are optional in the reply: if they cannot be read, the listing still goes out
  // without them.
  if (res.status == NFS3_OK) {
    fattr3 attr;
    if (AttrOf(o, o.path, &attr) == NFS3_OK) SetAttrFollow(&ok.dir_attributes, attr);
  }
  return &res;
}

void* FsStat(void* a, svc_req*) {
  static FSSTAT3res res;
  auto* args = static_cast<FSSTAT3args*>(a);
  std::memset(&res, 0, sizeof res);
  Object o;
  res.status = Resolve(args->fsroot, &o);
  if (res.status != NFS3_OK) return &res;
  uint64_t freeBytes = 0, totalBytes = 0;
  int error = 0;
  // The first out-value is used as free bytes and the second as the total size in bytes, whatever
  // the parameter names in Kfs.h suggest.
  if (!o.fs.statfs(o.path.c_str(), &freeBytes, &totalBytes, &error, o.fs.context)) {
    res.status = Accept(Reduce(error, NFS3ERR_IO), {NFS3ERR_IO, NFS3ERR_STALE, NFS3ERR_BADHANDLE});
    return &res;
  }
  res.FSSTAT3res_u.resok.tbytes = totalBytes;
  res.FSSTAT3res_u.resok.fbytes = freeBytes;
  // Space available to the caller equals free space, as the callback knows no reserved share. The
  // file counts stay 0 from the clearing above.
  res.FSSTAT3res_u.resok.abytes = freeBytes;
  return &res;
}

// The handle is not looked at: these limits belong to KFS and are the same for each volume.
void* FsInfo(void*, svc_req*) {
  static FSINFO3res res;
  std::memset(&res, 0, sizeof res);
  auto& ok = res.FSINFO3res_u.resok;
  // Reads may be larger than writes because DispatchRead answers them without the library's reply
  // encoding. The write limit below has to match the cap in Write, or clients would see short
  // writes as a matter of course.
  ok.rtmax = ok.rtpref = kMaxRead;
  ok.rtmult = 1;
  ok.wtmax = ok.wtpref = kMaxTransfer;
  ok.wtmult = 1;
  ok.dtpref = 2048;
  // The largest size: a smaller one makes clients stop copying a bigger file early.
  ok.maxfilesize = 0x7fffffffffffffffull;
  ok.time_delta = {1, 0};
  // FSF3_LINK is left out because LINK is answered with NFS3ERR_NOTSUPP. FSF3_HOMOGENEOUS says
  // that PATHCONF is the same for the whole volume, which holds since PathConf ignores its handle.
  ok.properties = FSF3_SYMLINK | FSF3_HOMOGENEOUS | FSF3_CANSETTIME;
  return &res;
}

void* PathConf(void*, svc_req*) {
  static PATHCONF3res res;
  std::memset(&res, 0, sizeof res);
  auto& ok = res.PATHCONF3res_u.resok;
  ok.linkmax = 32767;
  ok.name_max = kMaxName;
  // Names that are too long are refused, not shortened, in line with ChildPath's
  // NFS3ERR_NAMETOOLONG past name_max.
  ok.no_trunc = TRUE;
  ok.chown_restricted = FALSE;
  ok.case_insensitive = TRUE;
  ok.case_preserving = TRUE;
  return &res;
}

// ---- dispatch ----

struct Procedure {
  // Used twice per request: to decode the arguments and, through FreeArgs, to release them.
  xdrproc_t args;
  xdrproc_t result;
  // Returns the address of a static result that stays valid until the reply is encoded. A null
  // result makes Dispatch send no reply.
  void* (*run)(void* args, svc_req* request);
  size_t argsSize;
};

// Builds the XDR routine names from the type names, so GETATTR3args gives xdr_GETATTR3args. The
// casts are needed because each routine takes a pointer to its own type.
#define KFS_PROC(Args, Res, fn) {(xdrproc_t)xdr_##Args, (xdrproc_t)xdr_##Res, fn, sizeof(Args)}
#define KFS_VOID_PROC(Res, fn) {XdrNothing, (xdrproc_t)xdr_##Res, fn, 0}

// Indexed by procedure number, so the order is the protocol's and must not change: READ is entry 6
// and WRITE entry 7. Procedures KFS does not offer still need their entry, or the ones after them
// would shift.
const Procedure kNfs[] = {
    {XdrNothing, XdrNothing, Null, 0},
    KFS_PROC(GETATTR3args, GETATTR3res, GetAttr),
    KFS_PROC(SETATTR3args, SETATTR3res, SetAttr),
    KFS_PROC(LOOKUP3args, LOOKUP3res, Lookup),
    KFS_PROC(ACCESS3args, ACCESS3res, Access),
    KFS_PROC(READLINK3args, READLINK3res, ReadLink),
    {(xdrproc_t)xdr_READ3args, (xdrproc_t)xdr_READ3res, nullptr, sizeof(READ3args)},  // see DispatchRead
    KFS_PROC(WRITE3args, WRITE3res, Write),
    KFS_PROC(CREATE3args, CREATE3res, Create),
    KFS_PROC(MKDIR3args, MKDIR3res, Mkdir),
    KFS_PROC(SYMLINK3args, SYMLINK3res, Symlink),
    KFS_PROC(MKNOD3args, MKNOD3res, NotSupported<MKNOD3res>),
    KFS_PROC(REMOVE3args, REMOVE3res, Remove),
    KFS_PROC(RMDIR3args, RMDIR3res, Rmdir),
    KFS_PROC(RENAME3args, RENAME3res, Rename),
    KFS_PROC(LINK3args, LINK3res, NotSupported<LINK3res>),
    KFS_PROC(READDIR3args, READDIR3res, ReadDir),
    KFS_PROC(READDIRPLUS3args, READDIRPLUS3res, ReadDirPlus),
    KFS_PROC(FSSTAT3args, FSSTAT3res, FsStat),
    KFS_PROC(FSINFO3args, FSINFO3res, FsInfo),
    KFS_PROC(PATHCONF3args, PATHCONF3res, PathConf),
    KFS_PROC(COMMIT3args, COMMIT3res, NotSupported<COMMIT3res>),
};

// KFS mounts its volumes through the process's own mount driver, so calls to this program are not
// expected. Each is noted on standard error and given a harmless answer.
void* MountNull(void*, svc_req*) {
  std::fprintf(stderr, "unexpected request: %s\n", "mountproc3_null_3_svc");
  return Null(nullptr, nullptr);
}
void* MountMnt(void*, svc_req*) {
  static mountres3 res;
  std::fprintf(stderr, "unexpected request: %s\n", "mountproc3_mnt_3_svc");
  std::memset(&res, 0, sizeof res);
  res.fhs_status = MNT3ERR_NOTSUPP;
  return &res;
}
void* MountDump(void*, svc_req*) {
  static mountlist res;
  std::fprintf(stderr, "unexpected request: %s\n", "mountproc3_dump_3_svc");
  // The result is itself a pointer to the first list element. Null encodes as an empty list, while
  // the address returned is non-null, so a reply is still sent.
  res = nullptr;
  return &res;
}
void* MountUmnt(void*, svc_req*) {
  std::fprintf(stderr, "unexpected request: %s\n", "mountproc3_umnt_3_svc");
  return Null(nullptr, nullptr);
}
void* MountUmntAll(void*, svc_req*) {
  std::fprintf(stderr, "unexpected request: %s\n", "mountproc3_umntall_3_svc");
  return Null(nullptr, nullptr);
}
void* MountExport(void*, svc_req*) {
  static exports res;
  std::fprintf(stderr, "unexpected request: %s\n", "mountproc3_export_3_svc");
  res = nullptr;
  return &res;
}

// Indexed by procedure number like kNfs, from 0 for the null procedure to 5 for EXPORT.
const Procedure kMount[] = {
    {XdrNothing, XdrNothing, MountNull, 0},
    KFS_PROC(dirpath, mountres3, MountMnt),
    KFS_VOID_PROC(mountlist, MountDump),
    {(xdrproc_t)xdr_dirpath, XdrNothing, MountUmnt, sizeof(dirpath)},
    {XdrNothing, XdrNothing, MountUmntAll, 0},
    KFS_VOID_PROC(exports, MountExport),
};


void Dispatch(const Procedure* table, size_t count, svc_req* request, SVCXPRT* xprt) {
  Adopt(xprt);
  // READ has no run function in the table, so it must branch off before the call below.
  // DispatchRead takes over the whole request, and none of the decoding, replying or freeing here
  // is done for it.
  if (table == kNfs && request->rq_proc == NFSPROC3_READ) return DispatchRead(xprt);
  // The number comes from the peer and is checked before it is used as an index.
  if (request->rq_proc >= count) {
    svcerr_noproc(xprt);
    return;
  }
  const Procedure& proc = table[request->rq_proc];
  alignas(std::max_align_t) static unsigned char area[512];
  // The area must hold the argument struct of every procedure in both tables; a new one that might
  // be larger than these two needs its own check here.
  static_assert(sizeof(WRITE3args) <= sizeof area && sizeof(SETATTR3args) <= sizeof area);
  // The decoders allocate memory where they find a null pointer and write through any other, so
  // pointers left from the previous request must be gone before decoding.
  std::memset(area, 0, sizeof area);
  if (!svc_getargs(xprt, proc.args, reinterpret_cast<caddr_t>(area))) {
    svcerr_decode(xprt);
  } else {
    void* result = proc.run(area, request);
    // Ends the busy mark set by Resolve as soon as the callbacks are done and before the reply is
    // sent, so that an unmount need not wait for a client that is slow to take its answer.
    LeaveCallbacks();
    if (result && !svc_sendreply(xprt, proc.result, static_cast<caddr_t>(result))) svcerr_systemerr(xprt);
  }
  // Runs after a failed decode too, since part of the arguments may have been allocated by then.
  FreeArgs(xprt, proc.args, area);
}

}  // namespace

// Both programs go through the same Dispatch and its single argument area, which works because one
// server thread handles their requests one after another.
void nfs_program_3(svc_req* request, SVCXPRT* xprt) {
  Dispatch(kNfs, sizeof kNfs / sizeof kNfs[0], request, xprt);
}

void mount_program_3(svc_req* request, SVCXPRT* xprt) {
  Dispatch(kMount, sizeof kMount / sizeof kMount[0], request, xprt);
}

}  // namespace kfs
