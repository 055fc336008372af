// Small helpers of the database tests: the ids of an id list, and numbered names.
#pragma once

#include "tinydb/tinydb_value.h"

#include <string>
#include <vector>

namespace zt::test {

// The ids of a list, in list order.
inline std::vector<std::string> ids(const var_idlist* list)
{
    std::vector<std::string> out;
    for (; list; list = list->next)
        out.emplace_back(list->str);
    return out;
}

// prefix followed by n in decimal ("host" 7: "host7").
inline std::string numbered(const char* prefix, unsigned n)
{
    return std::string(prefix).append(std::to_string(n));
}

} // namespace zt::test
