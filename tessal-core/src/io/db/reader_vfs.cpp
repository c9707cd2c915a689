#include "reader_vfs.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <string_view>

namespace tessal::db::sqlite {

namespace {

constexpr const char* kName = "tessal-reader";

// A file control of this VFS; SQLite keeps the opcodes below 100 for its own.
constexpr int kCheckMapping = 0x7e55a1;

// How far the file may grow past the mapping before SQLite may map it again. The pages past the
// mapping cost a system call each at every read (about a microsecond here); a new mapping costs a
// page fault per few pages of the whole file (0.6 us a page on this kind of machine) and tearing
// the old one down about half as much again. Letting the file grow by 1/64 of the mapping, within
// 1 to 8 MiB, keeps each near a millisecond a poll on average for recordings of 10 to 60 minutes
// polled a few times a second; the poll that maps a grown file anew pays the whole fault.
sqlite3_int64 tail_slack(sqlite3_int64 mapped) {
    return std::clamp(mapped / 64, sqlite3_int64{1} << 20, sqlite3_int64{8} << 20);
}

struct ReaderFile {
    sqlite3_file base;
    sqlite3_file* real;  // the default VFS's file, right after this record in the same allocation
    bool main_db;
    // SQLite maps the file at a fetch while it holds no mapping, at the file's size then, and keeps
    // that mapping until it is dropped; a fetch past its end returns no page. `bound` is at least
    // the length of any mapping SQLite may hold (0: it holds none); `settled` is set once a fetch
    // has returned a page, when SQLite certainly holds a mapping and makes no other until a drop.
    bool settled;
    sqlite3_int64 bound;
    int fetched;  // pages fetched from the mapping and not released yet
};

ReaderFile* self(sqlite3_file* f) { return reinterpret_cast<ReaderFile*>(f); }
sqlite3_file* real(sqlite3_file* f) { return self(f)->real; }
sqlite3_vfs* real_vfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// The file's size, or 0 when it cannot be read (so that a mapping is dropped, never kept).
sqlite3_int64 file_size(sqlite3_file* r) {
    sqlite3_int64 size = 0;
    return r->pMethods->xFileSize(r, &size) == SQLITE_OK ? size : 0;
}

// The mapping's size limit (a negative request only asks), or no limit when it cannot be asked.
sqlite3_int64 mapping_limit(sqlite3_file* r) {
    sqlite3_int64 limit = -1;
    const int rc = r->pMethods->xFileControl(r, SQLITE_FCNTL_MMAP_SIZE, &limit);
    return rc == SQLITE_OK && limit >= 0 ? limit : std::numeric_limits<sqlite3_int64>::max();
}

// After a call during which SQLite may have mapped the file: it did so at the file's size at some
// moment between `before` and now, so the larger of the two sizes bounds that mapping.
void note_possible_mapping(ReaderFile* file, sqlite3_int64 before) {
    const sqlite3_int64 length = std::min(std::max(before, file_size(file->real)), mapping_limit(file->real));
    file->bound = std::max(file->bound, length);
}

void drop(ReaderFile* file) {
    file->settled = false;
    file->bound = 0;
    file->real->pMethods->xUnfetch(file->real, 0, nullptr);
}

// Whether SQLite's mapping may stay when SQLite would drop it because the database changed.
bool worth_keeping(ReaderFile* file) {
    if (!file->settled) return false;
    const sqlite3_int64 size = file_size(file->real);
    if (size < file->bound) return false;  // cut short: pages of the mapping may lie past the end
    return file->bound >= mapping_limit(file->real) || size - file->bound <= tail_slack(file->bound);
}

int x_close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int x_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
    return real(f)->pMethods->xRead(real(f), out, amount, offset);
}
int x_write(sqlite3_file* f, const void* in, int amount, sqlite3_int64 offset) {
    return real(f)->pMethods->xWrite(real(f), in, amount, offset);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
int x_sync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
int x_file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int x_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int x_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int x_check_reserved_lock(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int x_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int x_device_characteristics(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int x_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int x_shm_unmap(sqlite3_file* f, int delete_flag) { return real(f)->pMethods->xShmUnmap(real(f), delete_flag); }

int x_file_control(sqlite3_file* f, int op, void* arg) {
    ReaderFile* file = self(f);
    if (!file->main_db) return real(f)->pMethods->xFileControl(real(f), op, arg);
    if (op == kCheckMapping) {
        if (file->bound > 0 && file->fetched == 0 && file_size(file->real) < file->bound) drop(file);
        return SQLITE_OK;
    }
    // SQLite takes a new limit only while no page is fetched, and then maps the file again at once
    // if it held a mapping, or at a later fetch if it held none (also after a limit of 0). Dropping
    // whatever it holds then lets the next fetch map the file where the mapping's bound is noted.
    const bool new_limit = op == SQLITE_FCNTL_MMAP_SIZE && *static_cast<sqlite3_int64*>(arg) >= 0;
    const int rc = real(f)->pMethods->xFileControl(real(f), op, arg);
    if (new_limit && file->fetched == 0) drop(file);
    return rc;
}

int x_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    ReaderFile* file = self(f);
    if (!file->main_db || file->settled) {
        const int rc = real(f)->pMethods->xFetch(real(f), offset, amount, out);
        if (file->main_db && rc == SQLITE_OK && *out != nullptr) ++file->fetched;
        return rc;
    }
    const sqlite3_int64 before = file_size(file->real);
    const int rc = real(f)->pMethods->xFetch(real(f), offset, amount, out);
    note_possible_mapping(file, before);
    if (rc == SQLITE_OK && *out != nullptr) {
        file->settled = true;
        ++file->fetched;
    }
    return rc;
}

int x_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
    ReaderFile* file = self(f);
    if (file->main_db && page == nullptr) {
        // SQLite drops its mapping because the database changed; one that still fits the file stays.
        if (!worth_keeping(file)) drop(file);
        return SQLITE_OK;
    }
    if (file->main_db) --file->fetched;
    return real(f)->pMethods->xUnfetch(real(f), offset, page);
}

// One table per version, so that SQLite uses only what the default VFS's file offers.
template <int Version>
constexpr sqlite3_io_methods kMethods = {
    Version,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved_lock,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    x_fetch,
    x_unfetch,
};

const sqlite3_io_methods* methods_like(const sqlite3_io_methods* real) {
    if (real == nullptr) return nullptr;
    if (real->iVersion >= 3) return &kMethods<3>;
    return real->iVersion == 2 ? &kMethods<2> : &kMethods<1>;
}

int v_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
    ReaderFile* file = self(f);
    file->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + sizeof(ReaderFile));
    file->real->pMethods = nullptr;
    file->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    file->settled = false;
    file->bound = 0;
    file->fetched = 0;
    const int rc = real_vfs(vfs)->xOpen(real_vfs(vfs), name, file->real, flags, out_flags);
    // A file whose methods are set is closed through them even when the open failed.
    file->base.pMethods = methods_like(file->real->pMethods);
    return rc;
}

sqlite3_vfs make_vfs(sqlite3_vfs* real) {
    sqlite3_vfs vfs{};
    vfs.iVersion = std::min(real->iVersion, 3);
    vfs.szOsFile = static_cast<int>(sizeof(ReaderFile)) + real->szOsFile;
    vfs.mxPathname = real->mxPathname;
    vfs.zName = kName;
    vfs.pAppData = real;
    vfs.xOpen = v_open;
    vfs.xDelete = [](sqlite3_vfs* v, const char* name, int sync) {
        return real_vfs(v)->xDelete(real_vfs(v), name, sync);
    };
    vfs.xAccess = [](sqlite3_vfs* v, const char* name, int flags, int* out) {
        return real_vfs(v)->xAccess(real_vfs(v), name, flags, out);
    };
    vfs.xFullPathname = [](sqlite3_vfs* v, const char* name, int n, char* out) {
        return real_vfs(v)->xFullPathname(real_vfs(v), name, n, out);
    };
    vfs.xDlOpen = [](sqlite3_vfs* v, const char* name) { return real_vfs(v)->xDlOpen(real_vfs(v), name); };
    vfs.xDlError = [](sqlite3_vfs* v, int n, char* out) { real_vfs(v)->xDlError(real_vfs(v), n, out); };
    vfs.xDlSym = [](sqlite3_vfs* v, void* handle, const char* symbol) {
        return real_vfs(v)->xDlSym(real_vfs(v), handle, symbol);
    };
    vfs.xDlClose = [](sqlite3_vfs* v, void* handle) { real_vfs(v)->xDlClose(real_vfs(v), handle); };
    vfs.xRandomness = [](sqlite3_vfs* v, int n, char* out) { return real_vfs(v)->xRandomness(real_vfs(v), n, out); };
    vfs.xSleep = [](sqlite3_vfs* v, int us) { return real_vfs(v)->xSleep(real_vfs(v), us); };
    vfs.xCurrentTime = [](sqlite3_vfs* v, double* out) { return real_vfs(v)->xCurrentTime(real_vfs(v), out); };
    vfs.xGetLastError = [](sqlite3_vfs* v, int n, char* out) {
        return real_vfs(v)->xGetLastError(real_vfs(v), n, out);
    };
    if (vfs.iVersion >= 2) {
        vfs.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* out) {
            return real_vfs(v)->xCurrentTimeInt64(real_vfs(v), out);
        };
    }
    if (vfs.iVersion >= 3) {
        vfs.xSetSystemCall = [](sqlite3_vfs* v, const char* name, sqlite3_syscall_ptr call) {
            return real_vfs(v)->xSetSystemCall(real_vfs(v), name, call);
        };
        vfs.xGetSystemCall = [](sqlite3_vfs* v, const char* name) {
            return real_vfs(v)->xGetSystemCall(real_vfs(v), name);
        };
        vfs.xNextSystemCall = [](sqlite3_vfs* v, const char* name) {
            return real_vfs(v)->xNextSystemCall(real_vfs(v), name);
        };
    }
    return vfs;
}

}  // namespace

const char* reader_vfs() {
    static const char* const name = []() -> const char* {
        sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
        if (real == nullptr) return nullptr;
        static sqlite3_vfs vfs = make_vfs(real);
        return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK ? kName : nullptr;
    }();
    return name;
}

bool reads_through_reader_vfs(sqlite3* db) {
    sqlite3_vfs* vfs = nullptr;
    return sqlite3_file_control(db, "main", SQLITE_FCNTL_VFS_POINTER, &vfs) == SQLITE_OK && vfs != nullptr &&
           std::string_view(vfs->zName) == kName;
}

void check_mapping(sqlite3* db) { sqlite3_file_control(db, "main", kCheckMapping, nullptr); }

}  // namespace tessal::db::sqlite
