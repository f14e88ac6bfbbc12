/*
 * Creates a one-byte file at the path the platform code derives for the named object and makes it
 * writable by group and others; the destructor deletes it.
 */
#include "support/refusingobject.h"

#include <filesystem>
#include <fstream>

#include "platform/namedobjects.h"

// The kind does not matter here: every object is a file, refused alike.
RefusingObject::RefusingObject(const std::string& name, Kind)
    : file_(KernelObjectPath(KernelObjectFolder(), name.c_str()))
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::create_directories(fs::path(file_).parent_path(), error);
    std::ofstream(file_).put('\0');
    // Set after creation, since the umask can strip these write bits from a new file.
    fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write |
                               fs::perms::others_write,
                    error);
    made_ = !error && fs::is_regular_file(file_);
}

RefusingObject::~RefusingObject()
{
    std::error_code error;
    std::filesystem::remove(file_, error);
}
