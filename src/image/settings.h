// SPDX-License-Identifier: GPL-3.0-or-later
// Process-wide settings, set at start-up and read everywhere.
#pragma once

#include <cstdint>
#include <string>

namespace tavrelo {

// Folder of temporary pixel files; empty means the system's temporary folder.
std::string TempDirectory();
void SetTempDirectory(const std::string& dir);

// Resolution used when a file gives none (dots per inch).
extern int DefaultResolutionX;
extern int DefaultResolutionY;

// Bytes above which a new bitmap keeps its pixels in a temporary file.
// 0 means "not set": each bitmap then uses half the free physical memory.
extern int64_t GlobalFileThreshold;

// Free physical memory in bytes as the system reports it (0 when unknown).
int64_t FreePhysicalMemory();

// The folder a temporary file goes to: TempDirectory() created on demand, or the
// system's temporary folder.
std::string EffectiveTempDirectory();

// Creates a folder and its missing ancestors; raises IEError("Cannot Create Directory").
void ForceDirectories(const std::string& dir);

}  // namespace tavrelo
