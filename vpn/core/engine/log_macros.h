// The engine's logging shorthands over the common log sink. Debug lines on the data path go
// through ENGINE_DBG, which asks the sink whether it wants debug lines before any argument is
// evaluated, so that a quiet sink costs one predictable branch per packet.
#pragma once

#include "core/cmn/ip_quad.h"
#include "core/cmn/engine_log.h"
#include "core/cmn/error_codes.h"
#include "core/cmn/log_rate_limit.h"

#define ENGINE_DBG(...)                                                                                      \
    do {                                                                                                     \
        if (::vpncore::logDbgEnabled()) ::vpncore::logDbg(__VA_ARGS__);                                      \
    } while (0)

