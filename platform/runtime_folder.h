// Runtime-folder seam: where a program keeps what must be one per user and
// per machine for as long as the user is logged in (the Loader's
// single-instance lock).
//
// Linux: $XDG_RUNTIME_DIR, taken only when it is what the XDG rules promise:
// an absolute path to a directory that this user owns and that no one else
// may enter (a stale or foreign value would put the lock where another user
// could take it).  Windows: none; the lock is a named kernel object there.
#pragma once

#include <string>

// The folder, without a trailing separator; empty when there is none.
std::string plat_user_runtime_folder();
