/*
 * Looks up each key in the "tunnelpane" gettext domain.
 */
#include "client/linux/TunnelPaneCore/ui_text.h"

#include <libintl.h>

namespace tunnelpane {

const char* uiText(const char* key)
{
    return dgettext("tunnelpane", key);
}

} // namespace tunnelpane
