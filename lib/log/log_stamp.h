// The time stamp at the start of a log line: "[05/Mar/2026 07:08:09]", 22 characters.
#pragma once

#include <ctime>

namespace zanto::log {

// Length of a complete stamp.
constexpr unsigned STAMP_LENGTH = 22;

// Writes the stamp of time into buf (size bytes with the terminator); returns the characters
// kept, at most size - 1. The text is always terminated.
int formatDate(char* buf, unsigned long size, const tm& time);
// The same for the current local time.
int formatDate(char* buf, unsigned long size);

} // namespace zanto::log
