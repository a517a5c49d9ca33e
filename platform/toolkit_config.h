// Toolkit configuration seam: what the toolkit keeps per user on this system,
// the configuration object with the Loader's settings and the place of the
// single-instance lock.
//
// Windows: a wxRegConfig for application "zintra", vendor "Oskor" (values under
// HKEY_CURRENT_USER\Software\Oskor\zintra, the same names under
// HKEY_LOCAL_MACHINE as read-only fallback).  `file_path` is not used.
// Linux: a wxFileConfig on `file_path`; its folder is created (mode 0700) so
// that the first flush can write the file.  Temporary files that a flush
// interrupted for good (the process killed) left beside it are removed: only
// the user's own regular files of the flush's name pattern, and only those
// older than a minute, so that another process's flush in progress stays.
//
// The single-instance lock (wxSingleInstanceChecker): on Windows a named
// mutex, in no folder; on Linux a lock file in the user's runtime folder
// (plat_user_runtime_folder), else in the settings folder.
//
// Only programs that link the toolkit use this seam (the Loader and its GUI
// tests); its backends live in platform/<os>/toolkit_*.cpp.
#pragma once

#include <string>

class wxConfigBase;

// A new configuration object, owned by the caller; never nullptr.  Values are
// read and written as given: "$" in a value is not expanded.
wxConfigBase* plat_open_toolkit_config(const std::string& file_path);

// The folder for the single-instance checker's lock: on Linux the runtime
// folder, else `fallback_folder`, created (mode 0700, with its parents) when
// missing; on Windows empty, since the lock lives in no folder.
std::string plat_instance_lock_folder(const std::string& fallback_folder);
