// SPDX-License-Identifier: MIT
// A line on standard error, for a terminal only, that shows a long run
// going on: bytes written of the total, the rate, and what the run waits
// for once the copy is done. Anything else on standard error sees nothing
// of it; a run in the background of its terminal draws nothing, and the
// line is cut to the terminal's width.
#pragma once

#include <cstdint>

// Once per build, before the copy: looks whether standard error is a
// terminal, and starts the clock.
void startProgress(int64_t total);

// After each write: bytes written so far. Cheap when nothing is shown.
void showProgress(int64_t written);

// Says what the run now waits for ("syncing"), once it has lasted a
// second; called again as the wait goes on, it keeps the line moving.
void showProgressStep(const char* step);

// Takes the line away, before anything else is printed.
void clearProgress();
