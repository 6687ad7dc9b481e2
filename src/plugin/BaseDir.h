// The plug-ins' base folder when the host names none: the visualiser's data folder
// (CVisMain::getDefaultBaseDir), which tests may replace.
#pragma once
#include <string>

std::string pluginDefaultBaseDir();

// Test-only: makes pluginDefaultBaseDir answer `folder` (normalised); empty restores the data folder.
void setDefaultBaseDirForTests(const std::string& folder);
