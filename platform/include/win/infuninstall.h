// SetupUninstallOEMInfA, which callers look up by name in "SetupAPI.dll"
// (libsetupapi.so here).
//
// The stand-in removes an installed INF file, named without a folder, from
// the "INF" folder of the Windows folder (KEL_WINDIR), with its ".pnf" file.
// It acts nowhere else: a name with a delimiter, "." or "..", a name without
// the ".inf" extension, or an "INF" folder that is a link fails with
// ERROR_INVALID_PARAMETER or ERROR_PATH_NOT_FOUND; an unset Windows folder
// with ERROR_ENVVAR_NOT_FOUND. No device uses a package here, so the force
// flag changes nothing.
#pragma once
#include "win/base.h"

inline constexpr DWORD SUOI_FORCEDELETE = 0x1;

using PSetupUninstallOEMInfA = BOOL (*)(LPCSTR infFileName, DWORD flags, void* reserved);
