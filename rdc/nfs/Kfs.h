#pragma once
// KFS: a small file-system server inside the application. A client describes a file
// system by a table of callbacks and a mount folder; KFS serves it over NFS version 3 on
// 127.0.0.1 and mounts it through the process's mount driver (platform/nfsmount).
//
// Threads: kfs_mount and kfs_unmount run on the clients' threads. One server thread per
// process receives every request of every file system and runs every callback but read,
// one request at a time; a callback that blocks there holds up every volume. Reads run on
// a few reader threads of KFS, side by side with each other and with the server thread's
// callbacks: a file system's callbacks must be safe to call from several threads at once.
// The file-system table and the file-id registry are guarded by their own mutexes, never
// held while a callback runs.
// Ownership: KFS copies the description and its mount-folder text; the context pointer
// stays the client's and must outlive kfs_unmount.
#include <cstddef>
#include <cstdint>

extern "C" {

// KFS's own error numbers, outside the system's.
enum { KFS_EINTERNAL = 107, KFS_ETOOMANY = 108 };
enum { KFS_MAX_FILESYSTEMS = 1024 };

// Type codes of kfs_attr.type.
enum {
  KFS_REG = 0,
  KFS_DIR = 1,
  KFS_BLK = 2,
  KFS_CHR = 3,
  KFS_LNK = 4,
  KFS_SOCK = 5,
  KFS_FIFO = 6,
};

struct kfs_time {
  int64_t sec;
  int64_t nsec;
};

// Mode in KFS form: one hexadecimal digit per permission class (0755 is 0x755).
struct kfs_attr {
  uint32_t type;
  uint32_t mode;
  uint64_t size;
  uint64_t used;
  kfs_time atime;
  kfs_time mtime;
  kfs_time ctime;
};

// A growable array of separately allocated names.
struct kfs_name_list {
  char** names;
  size_t count;
  size_t capacity;
};
kfs_name_list* kfs_name_list_create(void);
bool kfs_name_list_add(kfs_name_list* list, const char* name);
void kfs_name_list_free(kfs_name_list* list);

// Every callback gets the client's context last and, before it, an error out-value: an
// errno value; left untouched it means the procedure's default error. Paths are absolute
// within the volume ("/" is its root).
struct kfs_filesystem {
  bool (*statfs)(const char* path, uint64_t* freeBlocks, uint64_t* blockSize, int* error, void* context);
  bool (*getattr)(const char* path, kfs_attr* attr, int* error, void* context);
  int64_t (*read)(const char* path, char* buffer, uint64_t offset, uint64_t length, int* error, void* context);
  int64_t (*write)(const char* path, const char* buffer, uint64_t offset, uint64_t length, int* error,
                   void* context);
  bool (*symlink)(const char* path, const char* target, int* error, void* context);
  // *text is allocated by the callback with malloc and freed by KFS.
  bool (*readlink)(const char* path, char** text, int* error, void* context);
  bool (*create)(const char* path, int* error, void* context);
  bool (*remove)(const char* path, int* error, void* context);
  bool (*rename)(const char* from, const char* to, int* error, void* context);
  bool (*truncate)(const char* path, uint64_t size, int* error, void* context);
  bool (*chmod)(const char* path, uint32_t mode, int* error, void* context);
  // A null time means "now".
  bool (*utimes)(const char* path, const kfs_time* atime, const kfs_time* mtime, int* error, void* context);
  bool (*mkdir)(const char* path, int* error, void* context);
  bool (*rmdir)(const char* path, int* error, void* context);
  bool (*readdir)(const char* path, kfs_name_list* names, int* error, void* context);
  const char* mountpoint;
  void* context;
};

// Starts the server on first use, registers the file system, creates its mount folder
// and mounts it. The file-system id, or -1 with errno set (KFS_EINTERNAL when the server
// could not start, KFS_ETOOMANY when the table is full, else the mount's error).
int kfs_mount(const kfs_filesystem* fs);
// Unmounts and forgets a file system. Without force: gently, retrying a busy volume with
// pauses for a few seconds, then by force, then detached. With force: by force, then
// detached.
void kfs_unmount(int id, bool force);
// Writes the text of errno to standard error ("prefix: text"), KFS's own texts for its codes.
void kfs_perror(const char* prefix);
// KFS's text for its own error numbers, else strerror's.
const char* kfs_strerror(int error);

}  // extern "C"
