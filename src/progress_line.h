// SPDX-License-Identifier: MIT
// A line on standard error, for a terminal only, that shows a long copy
// going on: bytes written of the total, and the rate. Anything else on
// standard error sees nothing of it.
#pragma once

#include <cstdint>

// Once per build, before the copy: looks whether standard error is a
// terminal, and starts the clock.
void startProgress(int64_t total);

// After each write: bytes written so far. Cheap when nothing is shown.
void showProgress(int64_t written);

// Says what the copy now waits for, when the line is shown.
void showProgressStep(const char* step);

// Takes the line away, before anything else is printed.
void clearProgress();
