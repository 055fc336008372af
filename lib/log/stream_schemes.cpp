#include "log/stream_schemes.h"

#include "log/composite_file_stream.h"
#include "log/log.h"
#include "log/log_manager.h"
#include "log/stderr_log_stream.h"

namespace zanto::log {

void registerStreamSchemes(LogMan& manager)
{
    manager.registerProtocol("file", static_cast<LSFileComposite*>(nullptr));
    manager.registerProtocol("stderr", static_cast<LSStdErr*>(nullptr));
}

} // namespace zanto::log
