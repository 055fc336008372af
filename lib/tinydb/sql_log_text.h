// The text of a statement as it may appear in a log line: its shape without the values it
// carries. Function arguments, condition and assignment values and control values are
// replaced by "***", so no password, stored password or RPC argument reaches a log.
#pragma once

#include <string>

namespace zanto::tinydb {

// "select getStatus(***, ***)", "update U set pwd = *** where id = ***"; a statement that does
// not parse gives "unparsable statement of N bytes".
std::string queryTextForLog(const std::string& query);

} // namespace zanto::tinydb
