// Sessions: the one session of each owner object, and the databases that a
// session opened, found again by their canonical directory path.
//
// Paths here are case-sensitive (the file system is), so the table of a
// session compares them exactly: two paths that differ in letter case are two
// directories.
#pragma once

#include <map>
#include <string>

#include "foundation/refcount.h"
#include "quorvel/quorvel.h"

class Database;

// Guards sessionMap and the database table of every session; held for a whole
// database open, initialisation included (before the database's named mutex).
extern CriticalSection sessionLock;

class QuorvelSession final : public IQuorvel {
public:
    HRESULT QUORVEL_STDCALL QueryInterface(REFIID iid, void** out) override;
    ULONG QUORVEL_STDCALL AddRef() override;
    ULONG QUORVEL_STDCALL Release() override;
    HRESULT QUORVEL_STDCALL openQuorvelDatabase(const WCHAR16* host, const WCHAR16* path, int32_t reserved,
                                                int32_t flags, IQuorvelDatabase** out) override;

    // The body of the exported OpenQuorvel.
    static HRESULT open(IUnknown* owner, IQuorvel** out);

    // Called by a database's destructor, under sessionLock.
    void removeDatabase(const std::string& path, const Database* database);

    // For tests: the number of sessions alive in the process.
    static size_t sessionCount();

private:
    template <class T>
    friend uint32_t LockedRelease(T* object, int32_t* count);
    explicit QuorvelSession(IUnknown* owner);
    ~QuorvelSession();
    // The canonical directory of path (narrow); raises "Database::setPath".
    // *made receives path as it was made when QUORVEL_OPEN_CREATE made the
    // folder now, else stays empty.
    static std::string canonicalPath(const WCHAR16* path, int32_t flags, std::string* made);

    int32_t count_ = 0;
    IUnknown* owner_;
    // No references: each database removes its own entry.
    std::map<std::string, Database*> databases_;
};
