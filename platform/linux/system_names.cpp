/*
 * Defines the path separator, program suffix and system name for Linux.
 */
#include "platform/system_names.h"

const char plat_path_separator = '/';
const char* const plat_program_suffix = "";
const char* const plat_system_name = "LINUX";
