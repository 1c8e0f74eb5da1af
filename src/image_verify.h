// Checking a boot image the way a loader does, with the loaders' own reader.
#pragma once

// Checks one image file and prints "<path>: OK" or "<path>: FAILED (...)"
// on standard output, naming the first check that failed. Returns whether
// the image is good.
bool verifyImage(const char* imageFileName);
