// The driver sweep: uninstalls the driver packages recorded under
// "Software\<prefix>\INF", then finds the board family's driver, library,
// program and INF files anywhere under the Windows folder for deletion.
//
// Failures that end a sweep (no Windows folder, an INF file that cannot be
// opened) are thrown as std::runtime_error with a message for the user.
#pragma once
#include <string>
#include <vector>

namespace uninstall {

class TSpinner;

// Turns off the file-system redirection of a 32-bit program on a 64-bit
// system for the rest of the run, when the system has it (here it has not).
void DisableWow64Redirection();

// The Windows folder, resolved: no link on its way and none of it. Throws
// when it is not set, or does not lead to a folder other than the root.
std::string GetWindowsDir();

// The file's first 80 bytes (fewer when it is shorter); throws when it
// cannot be opened, and so when it is anything but a regular file.
std::string ReadInfHead(const std::string& fileName);

// Every file under `root` with the extension .SYS, .VXD, .DLL, .EXE or
// .INF (in any case), leaving out entries whose names begin with ".", "$"
// or "{". Folders are visited from a stack, the last pushed first; links
// and mount points are never entered (each mount point is named on
// standard error, as a walk names it). `root` is resolved (GetWindowsDir),
// so each path leads to its file without a link on the way
// (DeleteLoggedFile deletes it so). The spinner advances by 1 per entry.
std::vector<std::string> ScanDriverFiles(const std::string& root, TSpinner* spinner);

// The files of `found`, last to first, that belong to the board family or
// to the USB-serial chip's drivers: by name for .SYS, .VXD, .DLL and .EXE
// (two .EXE names are formed from `prefix`), by the INF names in the head of
// an .INF file, together with its .pnf file. The spinner advances by 1 per
// file.
std::vector<std::string> FilterDriverFiles(const std::vector<std::string>& found, TSpinner* spinner,
                                           const std::string& prefix);

// For each INF record, last to first: the record's INF is uninstalled
// through "SetupAPI.dll" when it has the entry point, and the record is
// deleted. Then each record's folder (once) is deleted as a tree with the
// files of every folder it enters, unless OpenRecordFolder refuses it (a
// relative folder, a ".." or a link on its way, a hidden folder on its way,
// the root, an ancestor of the Windows folder `windir`, or the Windows
// folder or a folder in it); no hidden folder or mount point in it is
// entered. Values that are not text are not records and stay.
void UninstallOemInfs(TSpinner* spinner, const std::string& prefix, const std::string& windir);

}  // namespace uninstall
