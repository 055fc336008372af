// A message as one log line. The file and standard-error streams start a new, stamped line at
// every line break of a message, so text that came from another program (a user name, a host)
// could otherwise forge lines of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zanto::log {

// The message with every byte below 0x20 and DEL written as an escape: "\n", "\r", "\t",
// else "\xHH" (two lower-case hex digits). A line break that closes the message stays, as the
// end of its one line. The result holds at most limit bytes; it is cut before an escape that
// would not fit, never inside one.
std::string escapeControls(std::string_view message, size_t limit);

} // namespace zanto::log
