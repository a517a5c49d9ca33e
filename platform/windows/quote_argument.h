// Quoting of one program argument for a Windows command line (backend-internal).
#pragma once

#include <string>

// The text that the C runtime's command-line parser turns back into exactly
// `argument`; unchanged when it needs no quotes.
std::string plat_quote_argument(const std::string& argument);
