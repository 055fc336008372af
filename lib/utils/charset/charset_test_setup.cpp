// Every charset test binds the iconv shim of this build tree, never an installed one.
#include "utils/charset/iconv_binding.h"

namespace {

const bool kShimBound = (zanto::utils::LIBICONV_NAME = ZTICONV_PATH, true);

} // namespace
