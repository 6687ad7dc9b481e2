// The plug-ins' base folder when the host names none: the per-user data folder
// ($XDG_DATA_HOME or ~/.local/share, + "Vireluma") when it exists, else the install prefix's data
// folder. Always with "/" separators and a final "/".
#pragma once
#include <string>

std::string getDefaultBaseDir();

// Test-only: makes getDefaultBaseDir answer `folder` (normalised); empty restores the search.
void setDefaultBaseDirForTests(const std::string& folder);
