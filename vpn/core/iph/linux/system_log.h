// The system-log lines of the iph layer: identity "tunnelsvc" with the process id, facility
// LOCAL1, priority INFO. The log is opened on the first line and closed at exit.
#pragma once

#include <string>

namespace iph::syslog {

// Opens the log now; an object that logs from its destructor calls this in its constructor,
// so that the log outlives it.
void open();
// A line as it stands.
void line(const std::string& text);
// A labelled line "label: text".
void labelled(const char* label, const std::string& text);

} // namespace iph::syslog
