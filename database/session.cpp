#include "database/session.h"

#include <new>

#include "database/database.h"
#include "foundation/exception.h"
#include "platform/fileops.h"
#include "platform/process.h"
#include "platform/sharedfile.h"
#include "platform/text.h"

CriticalSection sessionLock;

namespace {

// No references held; destroyed when the library is unloaded.
std::map<IUnknown*, QuorvelSession*>& SessionMap()
{
    static std::map<IUnknown*, QuorvelSession*> sessions;
    return sessions;
}

// The process whose sessions SessionMap holds. A child made by fork finds
// copies of its parent's sessions there, and behind them its parent's
// databases, whose kernel objects and file locks the platform layer has
// already dropped in the child: they are the parent's users of their
// directories. The child forgets them, without releasing anything (a
// release would change the counts and holds the parent relies on), and
// makes sessions of its own.
uint32_t sessionProcess = 0;

void ForgetSessionsOfAnotherProcess()
{
    const uint32_t self = CurrentProcessId();
    if (sessionProcess == self)
        return;
    SessionMap().clear();
    sessionProcess = self;
}

} // namespace

QuorvelSession::QuorvelSession(IUnknown* owner) : owner_(owner)
{
    if (owner_)
        owner_->AddRef();
}

QuorvelSession::~QuorvelSession()
{
    {
        // The entry goes before the owner's reference does: the key is the owner's address, which
        // no new object may take while the entry stands. The block ends first so that the owner's
        // Release runs outside this lock.
        CriticalSectionLock lock(&sessionLock);
        auto found = SessionMap().find(owner_);
        if (found != SessionMap().end() && found->second == this)
            SessionMap().erase(found);
    }
    if (owner_)
        owner_->Release();
}

HRESULT QuorvelSession::QueryInterface(REFIID iid, void** out)
{
    if (!out)
        return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IQuorvel)
        return E_NOINTERFACE;
    *out = static_cast<IQuorvel*>(this);
    AddRef();
    return S_OK;
}

ULONG QuorvelSession::AddRef() { return LockedAddRef(&count_); }

ULONG QuorvelSession::Release() { return LockedRelease(this, &count_); }

HRESULT QuorvelSession::open(IUnknown* owner, IQuorvel** out)
{
    if (!out)
        return E_INVALIDARG;
    return InterfaceCall([&]() -> HRESULT {
        CriticalSectionLock lock(&sessionLock);
        ForgetSessionsOfAnotherProcess();
        auto found = SessionMap().find(owner);
        if (found != SessionMap().end()) {
            // A count that comes back from 0 belongs to a session whose last
            // release is on its way to the destructor: leave it to it.
            if (LockedIncrement(&found->second->count_) > 1) {
                *out = found->second;
                return S_OK;
            }
            LockedDecrement(&found->second->count_);
        }
        auto* session = new (std::nothrow) QuorvelSession(owner);
        if (!session) {
            *out = nullptr;
            return E_FAIL;
        }
        session->AddRef();
        SessionMap()[owner] = session;
        *out = session;
        return S_OK;
    });
}

size_t QuorvelSession::sessionCount()
{
    CriticalSectionLock lock(&sessionLock);
    return SessionMap().size();
}

std::string QuorvelSession::canonicalPath(const WCHAR16* path, int32_t flags, std::string* made)
{
    // A path that does not convert becomes empty, which names no directory
    // (never the current one).
    std::string narrow = Utf16ToMultiByte(path, WideLength(path)).value_or(std::string());
    if (flags & QUORVEL_OPEN_CREATE && !narrow.empty() && MakeDirectory(narrow) == FileResult::Ok)
        *made = narrow;
    std::string canonical;
    if (!ResolveDirectory(narrow.c_str(), &canonical))
        throw Exception("Database::setPath", E_INVALIDARG);
    return canonical;
}

HRESULT QuorvelSession::openQuorvelDatabase(const WCHAR16*, const WCHAR16* path, int32_t, int32_t flags,
                                            IQuorvelDatabase** out)
{
    if (!out || !path)
        return E_INVALIDARG;
    std::string made;
    const HRESULT result = InterfaceCall([&]() -> HRESULT {
        const std::string canonical = canonicalPath(path, flags, &made);
        CriticalSectionLock lock(&sessionLock);
        auto found = databases_.find(canonical);
        if (found != databases_.end()) {
            if (LockedIncrement(found->second->referenceCount()) > 1) {
                *out = found->second;
                return S_OK;
            }
            // Its last release is on the way to the destructor.
            LockedDecrement(found->second->referenceCount());
            databases_.erase(found);
        }
        const std::optional<std::u16string> wide = MultiByteToUtf16(canonical.data(), canonical.size());
        if (!wide)
            throw Exception("Database::setPath", E_INVALIDARG);
        auto* database = new (std::nothrow) Database(wide->c_str(), flags, this);
        if (!database)
            throw Exception("Quorvel::openQuorvelDatabase", E_FAIL);
        database->AddRef();
        try {
            database->initialize();
        } catch (...) {
            database->Release();
            throw;
        }
        databases_[canonical] = database;
        *out = database;
        return S_OK;
    });
    // A failed open takes back the folder it made. The files it made are
    // gone already; a folder that holds anything else is not empty and
    // stays.
    if (FAILED(result) && !made.empty())
        RemoveDirectory(made);
    return result;
}

void QuorvelSession::removeDatabase(const std::string& path, const Database* database)
{
    CriticalSectionLock lock(&sessionLock);
    auto found = databases_.find(path);
    if (found != databases_.end() && found->second == database)
        databases_.erase(found);
}
