// System-names seam: how this operating system spells the things the
// utilities put into paths and into what they tell the Loader.
//
// Defined in platform/linux/system_names.cpp and
// platform/windows/system_names.cpp.
#pragma once

// The directory separator ('/' on Linux, '\\' on Windows).
extern const char plat_path_separator;

// Ending of an executable's file name ("" on Linux, ".exe" on Windows).
extern const char* const plat_program_suffix;

// The system's name in capitals, as the utilities report it ("LINUX").
extern const char* const plat_system_name;
