/*
 * Keeps the one loader the protocol tests share; a load counts as readable only if directory and
 * name, joined without a separator, are listed.
 */
#include "loader_stand_ins.h"

StandInLoader stand_ins;

void StandInLoader::load_file(const std::string& new_directory, const std::string& new_name)
{
    directory = new_directory;
    name = new_name;
    loaded_paths.push_back(path());
    readable = readable_paths.count(path()) != 0;
}

void StandInLoader::start_program()
{
    programs_started++;
    if (on_start) on_start();
}

void reset_stand_ins()
{
    stand_ins = StandInLoader();
}
