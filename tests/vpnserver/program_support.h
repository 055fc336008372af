// What the test server and the tunnel driver share around their work: event lines for whoever
// drives them, the stop signals, and main's handling of errors.
#pragma once

namespace testprogram {

// Writes one line to standard output, flushed at once; lines of different threads never mix.
void printEvent(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Blocks SIGINT and SIGTERM (threads started afterwards inherit the mask) and ignores SIGPIPE.
// The returned signalfd (close-on-exec) becomes readable once a stop signal arrives; throws
// std::runtime_error when it cannot be made. Called before any thread starts.
int stopSignalFd();

// Runs run(argc, argv) and gives its exit code. A std::invalid_argument (a bad command line)
// prints "NAME: message" and the usage to standard error and gives 2; any other exception
// prints "NAME: message" and gives 1.
int runMain(const char* name, const char* usage, int (*run)(int, char**), int argc, char** argv);

} // namespace testprogram
