// Toolkit configuration seam on Windows: the registry.
#include "platform/toolkit_config.h"

// regconf.h relies on these being included first.
#include <wx/buffer.h>
#include <wx/confbase.h>
#include <wx/msw/regconf.h>

wxConfigBase* plat_open_toolkit_config(const std::string&)
{
    wxConfigBase* config = new wxRegConfig("zintra", "Oskor", "", "", wxCONFIG_USE_GLOBAL_FILE);
    config->SetExpandEnvVars(false);
    return config;
}

std::string plat_instance_lock_folder(const std::string&)
{
    return "";  // the toolkit's lock is a named mutex
}
