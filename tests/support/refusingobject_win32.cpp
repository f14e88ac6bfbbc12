#include "support/refusingobject.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

// An empty access list: opening the name again, as CreateMutexA or
// CreateFileMappingA does, meets ERROR_ACCESS_DENIED while this handle keeps
// the object.
RefusingObject::RefusingObject(const std::string& name, Kind kind)
{
    SECURITY_DESCRIPTOR descriptor;
    ACL acl;
    if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !InitializeAcl(&acl, sizeof acl, ACL_REVISION) || !SetSecurityDescriptorDacl(&descriptor, TRUE, &acl, FALSE))
        return;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    const HANDLE handle = kind == Kind::Mutex
                              ? CreateMutexA(&attributes, FALSE, name.c_str())
                              : CreateFileMappingA(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0, 4096,
                                                   name.c_str());
    made_ = handle && GetLastError() != ERROR_ALREADY_EXISTS;
    handle_ = handle;
}

RefusingObject::~RefusingObject()
{
    if (handle_)
        CloseHandle(static_cast<HANDLE>(handle_));
}
