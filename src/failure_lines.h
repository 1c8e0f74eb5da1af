// SPDX-License-Identifier: MIT
// Every line that bootblock ends a failed run with, and the one way out
// after it: the progress line cleared, the line printed, status 1.
// bootblock(1) lists each under DIAGNOSTICS, in this order.
#pragma once

#include <cstdint>
#include <cstdio>

// The command line, on standard error.
[[noreturn]] void failExpectedSource();
[[noreturn]] void failExpectedOutput();
[[noreturn]] void failUsage(const char* program);

// The run, on standard output after the report so far; error is an
// errno value.
[[noreturn]] void failOpenSource(const char* srcFileName, int error);
[[noreturn]] void failSeekSourceEnd(int error);
[[noreturn]] void failSeekSourceStart(int error);
[[noreturn]] void failCreateOutput(const char* dstFileName, int error);
[[noreturn]] void failOutputIsSource(const char* dstFileName);
[[noreturn]] void failOutputMayBeSource(const char* dstFileName);
[[noreturn]] void failOutputIsStandardOutput(const char* dstFileName);
[[noreturn]] void failReadSource(int error);
[[noreturn]] void failWriteOutput(int error);
[[noreturn]] void failShortBlockWrite(int64_t written);
[[noreturn]] void failShortCopyWrite(int64_t written, int32_t read);
[[noreturn]] void failReadBack(const char* dstFileName);
[[noreturn]] void failSourceChanged(const char* srcFileName);

// The report itself, on standard error.
[[noreturn]] void failReportLost(int error);
