// SPDX-License-Identifier: MIT
// Deciding whether the output may be written, and only then opening it for
// writing. Refused: the output that is the source or storage it rests on,
// the file that standard output goes to, and storage in use, a file as
// well as a device. A name in /dev that names nothing is a typo more often
// than a file.
#pragma once

#include "storage_ranges.h"

// Opens the output for writing, empty, or ends the run with its refusal;
// source is open on sourceFd. output is left describing it, and isDevice
// says whether it is a block device.
int openOutput(const char* dstFileName, const FileIdentity& source, int sourceFd, FileIdentity& output,
               bool& isDevice);

// Whether name, before it is opened, names nothing in /dev, as a misspelt
// device does: a path whose folder is /dev. Asks the kernel only then.
bool namesNothingInDev(const char* name);
