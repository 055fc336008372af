// Every text the user programs show passes this lookup: the translation of the key, or the
// key itself when there is none (no catalogues are shipped).
#pragma once

namespace tunnelpane {

const char* uiText(const char* key);

} // namespace tunnelpane
