/*
 * Supplies the Windows path separator, program suffix and system name as constants.
 */
#include "platform/system_names.h"

const char plat_path_separator = '\\';
const char* const plat_program_suffix = ".exe";
const char* const plat_system_name = "WINDOWS";
