// What the database tests share: a database directory and a kernel-object
// folder of their own, and opening through a session as a host does.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "database/database.h"
#include "database/session.h"
#include "support/childprocess.h"
#include "support/scopedenv.h"
#include "support/tempdir.h"

inline std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// An owner object of the host.
class TestOwner : public IUnknown {
public:
    HRESULT QUORVEL_STDCALL QueryInterface(REFIID, void** out) override
    {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG QUORVEL_STDCALL AddRef() override { return ++count; }
    ULONG QUORVEL_STDCALL Release() override { return --count; }
    uint32_t count = 0;
};

// The database at path through the session of owner; null on failure with
// the code in *result.
inline Database* OpenDatabase(IUnknown* owner, const std::string& path, int32_t flags, HRESULT* result = nullptr)
{
    IQuorvel* session = nullptr;
    HRESULT hr = QuorvelSession::open(owner, &session);
    IQuorvelDatabase* db = nullptr;
    if (SUCCEEDED(hr)) {
        hr = session->openQuorvelDatabase(u"", Wide(path).c_str(), 0, flags, &db);
        session->Release();
    }
    if (result)
        *result = hr;
    return static_cast<Database*>(db);
}

// A child's body (argument: the database folder): the database open for
// reading under an owner of its own from its first word to the parent until
// the parent says one.
inline int KeepOpenUntilToldBody(ChildProcess& self, const ChildArgs& args)
{
    TestOwner owner;
    Database* mine = OpenDatabase(&owner, args.at(0), QUORVEL_OPEN_READ);
    if (!mine)
        return 1;
    self.tell();
    self.hear();
    mine->Release();
    return 0;
}
inline const ChildMain KeepOpenUntilTold("KeepOpenUntilTold", KeepOpenUntilToldBody);

class DatabaseTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        runtime = temp.file("rt");
        runtimeEnv.emplace("QUORVEL_RUNTIME_DIR", runtime.c_str());
        dir = temp.file("db");
        std::filesystem::create_directory(dir);
    }
    void TearDown() override { runtimeEnv.reset(); }

    static Database* open(IUnknown* owner, const std::string& path, int32_t flags, HRESULT* result = nullptr)
    {
        return OpenDatabase(owner, path, flags, result);
    }
    Database* open(int32_t flags = QUORVEL_OPEN_READ | QUORVEL_OPEN_WRITE | QUORVEL_OPEN_CREATE,
                   HRESULT* result = nullptr)
    {
        return open(nullptr, dir, flags, result);
    }

    std::string file(const char* name) const { return dir + "/" + name; }
    bool exists(const char* name) const { return std::filesystem::exists(file(name)); }
    uintmax_t size(const char* name) const { return std::filesystem::file_size(file(name)); }
    size_t runtimeEntries() const { return EntriesBelow(runtime); }

    TempDir temp;
    std::optional<ScopedEnv> runtimeEnv;
    std::string runtime;
    std::string dir;
};
