// SPDX-License-Identifier: MIT
#include "progress_line.h"

#include <cstdio>
#include <ctime>

#include <unistd.h>

namespace {

struct Progress {
    bool onTerminal;
    bool shown;
    int64_t total;
    int64_t lastLook;  // bytes written when the clock was last read
    int64_t started;   // nanoseconds
    int64_t nextUpdate;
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

}  // namespace

void startProgress(int64_t total)
{
    sProgress = Progress{isatty(STDERR_FILENO) == 1, false, total, 0, 0, 0};
    if (sProgress.onTerminal) {
        sProgress.started = now();
        sProgress.nextUpdate = sProgress.started + kFirstAfter;
    }
}

static void drawProgress(int64_t written, const char* step)
{
    const int64_t elapsed = now() - sProgress.started;
    const double seconds = static_cast<double>(elapsed) / 1e9;
    const double rate = seconds > 0 ? static_cast<double>(written) / seconds / 1e6 : 0;
    const int64_t percent = sProgress.total > 0 ? written * 100 / sProgress.total : 100;
    std::fprintf(stderr, "\r\033[KWritten %lld of %lld bytes (%lld%%), %.1f MB/s%s%s",
                 static_cast<long long>(written), static_cast<long long>(sProgress.total),
                 static_cast<long long>(percent), rate, step[0] != '\0' ? ", " : "", step);
    sProgress.shown = true;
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
    drawProgress(written, "");
}

void showProgressStep(const char* step)
{
    if (sProgress.shown) {
        drawProgress(sProgress.total, step);
    }
}

void clearProgress()
{
    if (sProgress.shown) {
        std::fputs("\r\033[K", stderr);
        sProgress.shown = false;
    }
}
