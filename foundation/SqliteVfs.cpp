#include "foundation/SqliteVfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <sqlite3.h>

namespace db::sqlite {

namespace {

// SQLite adds a region to the index file by writing one byte at the end of each 4 KiB page of it,
// and then works in the region through a shared mapping. Where the file system's blocks are
// smaller than a page (ext4 made for a small disk uses 1 KiB blocks) that byte allocates the
// page's last block only; the others stay holes until a store through the mapping fills them, and
// a disk with no block left answers that store with SIGBUS. So each new region's blocks are
// allocated here first, where a full disk is an error SQLite reports.

sqlite3_vfs* g_base = nullptr;  // the system's layer, set once before g_vfs is registered
sqlite3_vfs g_vfs{};

// A database file opened through this layer: its methods, then the system layer's file.
struct File {
    sqlite3_file base;
    const char* name;  // the database's path, valid until it is closed
};
constexpr std::size_t kRealOffset = (sizeof(File) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);

sqlite3_file* Real(sqlite3_file* f)
{
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kRealOffset);
}

const sqlite3_io_methods& M(sqlite3_file* f)
{
    return *Real(f)->pMethods;
}

// SQLite's own descriptors of index files, noted as its system layer opens and closes them: only
// through one of those may an index be changed, since closing any other descriptor of it would drop
// the locks the process holds on it. A descriptor is closed under the same lock an allocation holds,
// so the number never stands for another file while it is being used here.
struct IndexDescriptor {
    dev_t dev;
    ino_t ino;
    int fd;
};
std::mutex g_index_mutex;
std::vector<IndexDescriptor> g_index_fds;  // guarded by g_index_mutex
using OpenCall = int (*)(const char*, int, int);
using CloseCall = int (*)(int);
OpenCall g_open = nullptr;    // the system layer's own calls, set once before g_vfs is registered
CloseCall g_close = nullptr;

bool IsIndexPath(const char* path)
{
    const std::size_t n = std::strlen(path);
    return n > 4 && std::memcmp(path + n - 4, "-shm", 4) == 0;
}

int OpenNoting(const char* path, int flags, int mode)
{
    const int fd = g_open(path, flags, mode);
    if (fd < 0 || (flags & O_ACCMODE) == O_RDONLY || !IsIndexPath(path))
        return fd;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const std::lock_guard lock(g_index_mutex);
        g_index_fds.push_back({st.st_dev, st.st_ino, fd});
    }
    return fd;
}

int CloseNoting(int fd)
{
    const std::lock_guard lock(g_index_mutex);
    for (auto it = g_index_fds.begin(); it != g_index_fds.end(); ++it)
        if (it->fd == fd) {
            g_index_fds.erase(it);
            break;
        }
    return g_close(fd);
}

// Allocates the index file's first `bytes`; SQLITE_FULL when the disk has no room for them. Where
// the file or its descriptor is not found, or the file system cannot allocate ahead, SQLite's own
// extension goes on as it would have.
int AllocateIndex(const char* database, sqlite3_int64 bytes)
{
    const std::string index = std::string(database) + "-shm";
    struct stat st {};
    if (::stat(index.c_str(), &st) != 0)
        return SQLITE_OK;
    if (st.st_size >= bytes && static_cast<sqlite3_int64>(st.st_blocks) * 512 >= bytes)
        return SQLITE_OK;  // allocated whole already
    const std::lock_guard lock(g_index_mutex);
    for (const IndexDescriptor& d : g_index_fds) {
        if (d.dev != st.st_dev || d.ino != st.st_ino)
            continue;
        // fallocate itself, never posix_fallocate: where the file system cannot allocate ahead,
        // the latter writes bytes into the index, which other processes may be using.
        if (::fallocate(d.fd, 0, 0, static_cast<off_t>(bytes)) == 0)
            return SQLITE_OK;
        return errno == ENOSPC || errno == EDQUOT ? SQLITE_FULL : SQLITE_OK;
    }
    return SQLITE_OK;
}

int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** pp)
{
    // A region the file holds is mapped as it is; a missing one is allocated before SQLite adds it.
    const int rc = M(f).xShmMap(Real(f), region, size, 0, pp);
    if (rc != SQLITE_OK || *pp != nullptr || !extend)
        return rc;
    if (const int full = AllocateIndex(reinterpret_cast<File*>(f)->name, sqlite3_int64(region + 1) * size);
        full != SQLITE_OK)
        return full;
    return M(f).xShmMap(Real(f), region, size, extend, pp);
}

int Close(sqlite3_file* f) { return M(f).xClose(Real(f)); }
int Read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return M(f).xRead(Real(f), b, n, o); }
int Write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) { return M(f).xWrite(Real(f), b, n, o); }
int Truncate(sqlite3_file* f, sqlite3_int64 size) { return M(f).xTruncate(Real(f), size); }
int Sync(sqlite3_file* f, int flags) { return M(f).xSync(Real(f), flags); }
int FileSize(sqlite3_file* f, sqlite3_int64* size) { return M(f).xFileSize(Real(f), size); }
int Lock(sqlite3_file* f, int level) { return M(f).xLock(Real(f), level); }
int Unlock(sqlite3_file* f, int level) { return M(f).xUnlock(Real(f), level); }
int CheckReservedLock(sqlite3_file* f, int* out) { return M(f).xCheckReservedLock(Real(f), out); }
int FileControl(sqlite3_file* f, int op, void* arg) { return M(f).xFileControl(Real(f), op, arg); }
int SectorSize(sqlite3_file* f) { return M(f).xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return M(f).xDeviceCharacteristics(Real(f)); }
int ShmLock(sqlite3_file* f, int offset, int n, int flags) { return M(f).xShmLock(Real(f), offset, n, flags); }
void ShmBarrier(sqlite3_file* f) { M(f).xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int remove) { return M(f).xShmUnmap(Real(f), remove); }
int Fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** pp) { return M(f).xFetch(Real(f), o, n, pp); }
int Unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return M(f).xUnfetch(Real(f), o, p); }

// One table per version of the system layer's methods: a file offers what the one behind it does.
sqlite3_io_methods g_methods[3];

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags)
{
    // Only a database has an index; journals and logs are the system layer's own files.
    if ((flags & SQLITE_OPEN_MAIN_DB) == 0 || name == nullptr)
        return g_base->xOpen(g_base, name, file, flags, out_flags);
    sqlite3_file* real = Real(file);
    const int rc = g_base->xOpen(g_base, name, real, flags, out_flags);
    reinterpret_cast<File*>(file)->name = name;
    // Without the system layer's methods SQLite closes nothing: no methods here either.
    file->pMethods = nullptr;
    if (real->pMethods != nullptr) {
        const int version = real->pMethods->iVersion < 1 ? 1 : real->pMethods->iVersion > 3 ? 3 : real->pMethods->iVersion;
        file->pMethods = &g_methods[version - 1];
    }
    return rc;
}

int Delete(sqlite3_vfs*, const char* name, int sync) { return g_base->xDelete(g_base, name, sync); }
int Access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_base->xAccess(g_base, name, flags, out); }
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out)
{
    return g_base->xFullPathname(g_base, name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return g_base->xDlOpen(g_base, name); }
void DlError(sqlite3_vfs*, int n, char* out) { g_base->xDlError(g_base, n, out); }
void (*DlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) { return g_base->xDlSym(g_base, handle, symbol); }
void DlClose(sqlite3_vfs*, void* handle) { g_base->xDlClose(g_base, handle); }
int Randomness(sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); }
int Sleep(sqlite3_vfs*, int us) { return g_base->xSleep(g_base, us); }
int CurrentTime(sqlite3_vfs*, double* out) { return g_base->xCurrentTime(g_base, out); }
int GetLastError(sqlite3_vfs*, int n, char* out) { return g_base->xGetLastError(g_base, n, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return g_base->xCurrentTimeInt64(g_base, out); }
int SetSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call)
{
    return g_base->xSetSystemCall(g_base, name, call);
}
sqlite3_syscall_ptr GetSystemCall(sqlite3_vfs*, const char* name) { return g_base->xGetSystemCall(g_base, name); }
const char* NextSystemCall(sqlite3_vfs*, const char* name) { return g_base->xNextSystemCall(g_base, name); }

void Install()
{
    g_base = sqlite3_vfs_find(nullptr);
    if (g_base == nullptr)
        return;
    // The system layer opens and closes its files through calls it lets us replace; the index's
    // descriptors are noted there (without those calls no index is allocated ahead).
    if (g_base->iVersion >= 3 && g_base->xGetSystemCall != nullptr && g_base->xSetSystemCall != nullptr) {
        g_open = reinterpret_cast<OpenCall>(g_base->xGetSystemCall(g_base, "open"));
        g_close = reinterpret_cast<CloseCall>(g_base->xGetSystemCall(g_base, "close"));
        if (g_open != nullptr && g_close != nullptr) {
            g_base->xSetSystemCall(g_base, "open", reinterpret_cast<sqlite3_syscall_ptr>(&OpenNoting));
            g_base->xSetSystemCall(g_base, "close", reinterpret_cast<sqlite3_syscall_ptr>(&CloseNoting));
        }
    }
    for (int v = 1; v <= 3; ++v) {
        sqlite3_io_methods& m = g_methods[v - 1];
        m.iVersion = v;
        m.xClose = Close;
        m.xRead = Read;
        m.xWrite = Write;
        m.xTruncate = Truncate;
        m.xSync = Sync;
        m.xFileSize = FileSize;
        m.xLock = Lock;
        m.xUnlock = Unlock;
        m.xCheckReservedLock = CheckReservedLock;
        m.xFileControl = FileControl;
        m.xSectorSize = SectorSize;
        m.xDeviceCharacteristics = DeviceCharacteristics;
        if (v >= 2) {
            m.xShmMap = ShmMap;
            m.xShmLock = ShmLock;
            m.xShmBarrier = ShmBarrier;
            m.xShmUnmap = ShmUnmap;
        }
        if (v >= 3) {
            m.xFetch = Fetch;
            m.xUnfetch = Unfetch;
        }
    }
    g_vfs.iVersion = g_base->iVersion;
    g_vfs.szOsFile = static_cast<int>(kRealOffset) + g_base->szOsFile;
    g_vfs.mxPathname = g_base->mxPathname;
    g_vfs.zName = "zv-unix";
    g_vfs.xOpen = Open;
    g_vfs.xDelete = Delete;
    g_vfs.xAccess = Access;
    g_vfs.xFullPathname = FullPathname;
    g_vfs.xDlOpen = DlOpen;
    g_vfs.xDlError = DlError;
    g_vfs.xDlSym = DlSym;
    g_vfs.xDlClose = DlClose;
    g_vfs.xRandomness = Randomness;
    g_vfs.xSleep = Sleep;
    g_vfs.xCurrentTime = CurrentTime;
    g_vfs.xGetLastError = GetLastError;
    if (g_base->iVersion >= 2)
        g_vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    if (g_base->iVersion >= 3) {
        g_vfs.xSetSystemCall = SetSystemCall;
        g_vfs.xGetSystemCall = GetSystemCall;
        g_vfs.xNextSystemCall = NextSystemCall;
    }
    sqlite3_vfs_register(&g_vfs, 1);
}

}  // namespace

void install_shm_vfs()
{
    static std::once_flag once;
    std::call_once(once, Install);
}

}  // namespace db::sqlite
