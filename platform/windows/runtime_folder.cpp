/*
 * Answers the runtime-folder query with a constant, without asking the system.
 */
#include "platform/runtime_folder.h"

std::string plat_user_runtime_folder()
{
    return "";
}
