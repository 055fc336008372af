// All string helpers of the library in one include, for code that uses several.
#pragma once

#include "utils/base/exception.h"
#include "utils/base/fnmatch.h"
#include "utils/base/hex.h"
#include "utils/base/str_edit.h"
#include "utils/base/str_format.h"
#include "utils/base/str_number.h"
#include "utils/base/str_search.h"
