// A scratch folder for the contract tests of the local-files interface, named
// in the DOS form that the interface takes, realised once per platform.
#pragma once

#include <string>

// Makes a new, empty folder and answers its DOS name, ending in "\".
std::string ScratchFolderMake();
// Removes the folder and everything in it; never raises.
void ScratchFolderRemove();
