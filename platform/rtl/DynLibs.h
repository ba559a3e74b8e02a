// Loading shared libraries at run time over dlopen, with a process-wide list of extra folders
// that a bare file name is looked up in first. Handles belong to the caller, who frees them;
// every function is thread-safe and the last error text is kept per thread.
#pragma once

#include <string>
#include <vector>

namespace orbusta {

// A loaded library; nullptr (0) when loading failed.
using TLibHandle = void*;

// Loads a library. A name without '/' is tried in each added search folder (in the order
// they were added) before the system's own search; a path is loaded as it stands.
// Returns 0 on failure; LastLibraryError() then tells why.
TLibHandle LoadLibrary(const std::string& FileName);
// The address of an exported symbol; nullptr when the library has none of that name.
void* GetProcAddress(TLibHandle Library, const std::string& ProcName);
// Drops one reference to a library; false for a null handle or when dlclose fails.
bool FreeLibrary(TLibHandle Library);
// The error text of the last failed call of this thread ("" when none failed yet).
std::string LastLibraryError();

// Adds a folder to the search folders (one trailing '/' ignored); false when it is empty or
// already listed.
bool AddLibrarySearchFolder(const std::string& Folder);
// A copy of the search folders, without trailing '/'.
std::vector<std::string> LibrarySearchFolders();

}  // namespace orbusta
