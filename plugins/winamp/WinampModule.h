// vis_Vireluma: the engine as a Winamp-style visualisation module. The library's one export,
// winampVisGetHeader, hands the player the header; through it the player reaches the one module
// record and its four callbacks, which drive one process-wide plug-in layer (built when the library
// loads, killed when it unloads).
#pragma once
#include "WinampHost.h"

class CWindowsPlugin;

extern "C" winampHeader* winampVisGetHeader();

// The module's layer, for tests that link the module in (the library exports nothing but the
// header function).
CWindowsPlugin& winampPluginForTests();
