/*
 * Copies each log message to the process's standard error, giving every line the prefixes its
 * flags ask for: a stamp of the current time, the bracketed process id, then a space. The output
 * is built in one string under the mutex, then written with one fwrite and a flush.
 */
#include "log/stderr_log_stream.h"

#include "log/log_stamp.h"
#include "utils/sys/os_info.h"

#include <cstdio>

namespace zanto::log {

LSStdErr::LSStdErr(StreamOwner* log, const StreamParam& param)
    : LogStream(log, param), newline(param.flags & FLAG_NEWLINE), timestamp(param.flags & FLAG_TIMESTAMP),
      threadId(param.flags & FLAG_THREAD_ID), noBracketStamp(param.flags & FLAG_NO_BRACKET_STAMP)
{
}

// Unlike the file stream, a line that starts with '[' loses its stamp on its own: the
// decision is made anew for every line.
bool LSStdErr::logToStream(const std::string& text, long time)
{
    (void)time;
    zanto::tiny::ZCommonGuard<zanto::tiny::ZMutex> guard(mutex);

    char stamp[STAMP_LENGTH + 1] = "";
    if (timestamp) formatDate(stamp, sizeof stamp);
    char id[32] = "";
    if (threadId) snprintf(id, sizeof id, "[%zu]", static_cast<size_t>(zanto::utils::OSInfo::getProcessID()));

    std::string out;
    out.reserve(text.size() + 64);
    bool addEnd = newline;
    size_t pos = 0;
    // Runs at least once, so an empty text still gives one line with its prefixes.
    do {
        const bool printStamp = timestamp && !(noBracketStamp && pos < text.size() && text[pos] == '[');
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        } else {
            ++end; // the line keeps its "\n"
            // A text that ends in "\n" gets no second line end, so "a\n" becomes one line, not
            // two.
            if (end == text.size()) addEnd = false;
        }
        if (printStamp) out += stamp;
        if (threadId) out += id;
        if (printStamp || threadId) out += ' ';
        out.append(text, pos, end - pos);
        pos = end;
    } while (pos < text.size());
    if (addEnd) out += '\n';

    fwrite(out.data(), 1, out.size(), stderr);
    fflush(stderr);
    return true;
}

} // namespace zanto::log
