// Condition tests of list items: key lists and query trees over the item's typed values.
#include "tinydb/tinydb_conditions.h"
#include "tinydb/tinydb_list.h"

#include <strings.h>

#include <cstdlib>

using namespace zanto::tinydb;

namespace {

// Tests one condition; `applied` is false when it names nothing the list knows.
bool testOne(const TinydbList& list, const tinydb_key* key, const TinydbListItem* item, bool& applied)
{
    // Cleared first, so an empty column name, a list without columns or an unknown column all
    // report "not applied".
    applied = false;
    if (!key->column || list.columns.empty())
        return false;
    // Both pseudo-columns apply to every item: "$RowActive" compares as integer 1 and "$RowSource"
    // as 0, whatever the key's op.
    if (strcasecmp(key->column, "$RowActive") == 0 || strcasecmp(key->column, "$RowSource") == 0) {
        tinydb_value pseudo;
        pseudo.intValue = strcasecmp(key->column, "$RowActive") == 0 ? 1 : 0;
        applied = true;
        return matchCondition(key->op, TINYDB_INT, key->value, pseudo);
    }
    const int column = list.findColumn(key->column);
    // An unknown column is not an error; the caller ignores the key.
    if (column < 0)
        return false;
    applied = true;
    // Compared with the column's declared type against the item's value at the same index as the
    // column.
    return matchCondition(key->op, list.columns[column]->type, key->value, item->values[column]);
}

} // namespace

// Folds the keys into one result under AND or OR and skips keys that apply to nothing. The loop
// stops as soon as the result differs from `isAnd`: a false under AND, or a true under OR. At
// least one key must apply, so a list naming only unknown columns is false even under AND.
// Example: AND of [unknown = 1, num = 3] on an item with num 3 skips the first key and returns
// true.
bool TinydbList::testKey(const tinydb_key* keys, const TinydbListItem* item, int logicalOperator)
{
    const bool isAnd = logicalOperator == tinydb_search_query::AND;
    // A null key list is neutral: true under AND, false under OR.
    if (!keys)
        return isAnd;
    bool result = isAnd;
    bool anyApplied = false;
    for (const tinydb_key* key = keys; key; key = key->next) {
        bool applied = false;
        const bool outcome = testOne(*this, key, item, applied);
        if (!applied)
            continue;
        anyApplied = true;
        result = outcome;
        if (isAnd != result)
            break;
    }
    return anyApplied && result;
}

// A null query matches every item. An AND node needs its keys, left and right all to hold and
// stops after the first false. An OR node stops at the first true. An AND node with no keys and no
// children is true, and an OR node with none is false.
bool TinydbList::testQuery(const tinydb_search_query* query, const TinydbListItem* item)
{
    if (!query)
        return true;
    if (query->logicalOperator == tinydb_search_query::AND) {
        bool result = true;
        if (query->keys)
            result = testKey(query->keys, item, tinydb_search_query::AND);
        if (result && query->left)
            result = testQuery(query->left, item);
        if (query->right)
            result = result && testQuery(query->right, item);
        return result;
    }
    bool result = false;
    if (query->keys)
        result = testKey(query->keys, item, tinydb_search_query::OR);
    if (!result && query->left)
        result = testQuery(query->left, item);
    if (!result && query->right)
        result = testQuery(query->right, item);
    return result;
}

// Rejects a provider entry in three cases: a specific provider id is asked for and differs; a key
// on the entry's column carries a different value (case-insensitive); or a "$RowSource" key is
// missing a value or parses to a number other than the entry's id. Keys on any other column never
// exclude the entry.
bool provider_match(const TinydbProviderEntry* entry, int providerId, const tinydb_key* keys)
{
    if (providerId != -1 && providerId != entry->id)
        return false;
    for (const tinydb_key* key = keys; key; key = key->next) {
        if (stricmp(key->column, entry->column) == 0 && stricmp(key->value, entry->value) != 0)
            return false;
        if (stricmp(key->column, "$RowSource") == 0 &&
            (!key->value || std::strtol(key->value, nullptr, 10) != entry->id))
            return false;
    }
    return true;
}
