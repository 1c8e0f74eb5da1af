// SPDX-License-Identifier: MIT
#include "progress_line.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include <sys/ioctl.h>
#include <unistd.h>

namespace {

struct Progress {
    bool onTerminal;
    bool shown;
    int64_t total;
    int64_t lastLook;  // bytes written when the clock was last read
    int64_t started;   // nanoseconds
    int64_t nextUpdate;
    const char* step;  // "" while copying
};

Progress sProgress;

// The clock is read once every so many bytes, so that a copy that ends
// within a second pays nearly nothing.
constexpr int64_t kLookEvery = int64_t{256} * 1024;
constexpr int64_t kFirstAfter = 1000000000;  // a second
constexpr int64_t kUpdateEvery = 250000000;  // four times a second

int64_t now()
{
    struct timespec clock {};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &clock);
    return static_cast<int64_t>(clock.tv_sec) * 1000000000 + clock.tv_nsec;
}

// Whether the terminal is this process's to write to: a process in the
// background that writes to it is stopped, under stty tostop, with its
// output device still claimed.
bool inForeground()
{
    return tcgetpgrp(STDERR_FILENO) == getpgrp();
}

// The terminal's width; a terminal that does not know its own is taken to
// have the usual 80 columns.
int terminalColumns()
{
    struct winsize size {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
        return 80;
    }
    return size.ws_col;
}

}  // namespace

void startProgress(int64_t total)
{
    sProgress = Progress{isatty(STDERR_FILENO) == 1, false, total, 0, 0, 0, ""};
    if (sProgress.onTerminal) {
        sProgress.started = now();
        sProgress.nextUpdate = sProgress.started + kFirstAfter;
    }
}

// The line in the longest of its forms that leaves the last column free,
// so that the terminal never wraps it: each form drops what matters least.
// Where not even the percentage fits, nothing is drawn.
static void drawProgress(int64_t written, int64_t time)
{
    if (!inForeground()) {
        return;
    }
    const double seconds = static_cast<double>(time - sProgress.started) / 1e9;
    const double rate = seconds > 0 ? static_cast<double>(written) / seconds / 1e6 : 0;
    const auto percent = static_cast<long long>(sProgress.total > 0 ? written * 100 / sProgress.total : 100);
    const char* comma = sProgress.step[0] != '\0' ? ", " : "";
    const int columns = terminalColumns();
    char line[160];
    for (int form = 0; form < 4; ++form) {
        int length = 0;
        if (form == 0) {
            length = std::snprintf(line, sizeof line, "Written %lld of %lld bytes (%lld%%), %.1f MB/s%s%s",
                                   static_cast<long long>(written), static_cast<long long>(sProgress.total),
                                   percent, rate, comma, sProgress.step);
        } else if (form == 1) {
            length = std::snprintf(line, sizeof line, "%lld%%, %.1f MB/s%s%s", percent, rate, comma,
                                   sProgress.step);
        } else if (form == 2) {
            length = std::snprintf(line, sizeof line, "%lld%%%s%s", percent, comma, sProgress.step);
        } else {
            length = std::snprintf(line, sizeof line, "%lld%%", percent);
        }
        if (length > 0 && length < columns) {
            std::fprintf(stderr, "\r\033[K%s", line);
            sProgress.shown = true;
            return;
        }
    }
    clearProgress();
}

void showProgress(int64_t written)
{
    if (!sProgress.onTerminal) {
        return;
    }
    if (written - sProgress.lastLook < kLookEvery) {
        return;
    }
    sProgress.lastLook = written;
    const int64_t time = now();
    if (time < sProgress.nextUpdate) {
        return;
    }
    sProgress.nextUpdate = time + kUpdateEvery;
    drawProgress(written, time);
}

void showProgressStep(const char* step)
{
    if (!sProgress.onTerminal) {
        return;
    }
    const bool changed = std::strcmp(step, sProgress.step) != 0;
    sProgress.step = step;
    const int64_t time = now();
    if ((changed && sProgress.shown) || time >= sProgress.nextUpdate) {
        sProgress.nextUpdate = time + kUpdateEvery;
        drawProgress(sProgress.total, time);
    }
}

void clearProgress()
{
    if (sProgress.shown) {
        if (inForeground()) {
            std::fputs("\r\033[K", stderr);
        }
        sProgress.shown = false;
    }
}
