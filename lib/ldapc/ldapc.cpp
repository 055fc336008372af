#include "ldapc/ldapc.h"

namespace zanto::ldapc {

void ldapcSignalShutdown()
{
    // No monitor exists in this system.
}

} // namespace zanto::ldapc
