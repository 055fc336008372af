// Searches of tables and lists into result sets.
#include "tinydb/result_set.h"
#include "tinydb/tinydb_conditions.h"
#include "tinydb/tinydb_database.h"
#include "tinydb/tinydb_list.h"
#include "tinydb/tinydb_table.h"
#include "tinydb/unit_guard.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using namespace zanto::tinydb;

namespace {

// All bits set, so `held >= limit` and similar comparisons never fire when no limit is in force.
constexpr uint64_t kNoLimit = ~uint64_t{0};

// Headers for the requested names (all columns without a selection); `sources` receives the
// position of the unit's column behind each header.
template <class Column>
void addHeaders(tinydb_result* result, const std::vector<Column*>& columns, const tinydb_column* selection,
                std::vector<size_t>& sources)
{
    // Records each header together with its column index, so rows are later filled in header
    // order.
    auto add = [&](size_t i) {
        result->addHeader(columns[i]->name, columns[i]->type, columns[i]->flags);
        sources.push_back(i);
    };
    // Without a selection, every column is added in declared order.
    if (!selection) {
        for (size_t i = 0; i < columns.size(); ++i)
            add(i);
        return;
    }
    // Headers follow the selection's order. An unknown name adds nothing, and a name matching
    // several columns case-insensitively adds each of them.
    for (const tinydb_column* wanted = selection; wanted; wanted = wanted->next) {
        for (size_t i = 0; i < columns.size(); ++i) {
            if (wanted->name && strcasecmp(wanted->name, columns[i]->name) == 0)
                add(i);
        }
    }
}

// Fills the next cell of the last row with a copy of `value`; a VOID cell stays empty.
tinydb_value* fillNextCell(tinydb_result* result, int type, const tinydb_value& value)
{
    // `advanceResult` returns the last row and the index of its next cell; with no row the caller
    // gets nullptr and skips the cell.
    int index = 0;
    tinydb_result_row* row = result->advanceResult(index);
    if (!row)
        return nullptr;
    tinydb_value* cell = &row->cells()[index];
    if (type != TINYDB_VOID)
        copy_value(type, cell, &value);
    return cell;
}

// A key without an op counts as "=".
bool isEquality(const char* op) { return !op || std::strcmp(op, "=") == 0; }

// The value an "=" condition's text stands for, as the unique index compares it; false for
// types whose conditions the index cannot answer exactly.
bool indexProbe(int type, const char* text, tinydb_value& probe, bool& matchesNothing)
{
    // Null text is read as empty. INT goes through atoi, so "abc" probes 0. An IPADDR text that
    // inet_pton rejects sets `matchesNothing`, and the caller then returns no candidates at all.
    matchesNothing = false;
    text = text ? text : "";
    switch (type) {
    case TINYDB_STRING:
        probe.setString(text);
        return true;
    case TINYDB_INT:
        probe.intValue = static_cast<uint32_t>(std::atoi(text));
        return true;
    case TINYDB_INT64:
        probe.int64Value = static_cast<uint64_t>(std::strtoll(text, nullptr, 10));
        return true;
    case TINYDB_IPADDR: {
        in_addr address{};
        matchesNothing = inet_pton(AF_INET, text, &address) != 1;
        probe.intValue = address.s_addr;
        return true;
    }
    default:
        // For other types the caller frees the probe and tries the next key.
        return false;
    }
}

} // namespace

// By default it walks the whole item chain from `firstItem`. With an active unique index, the
// first "=" key on an indexed column whose type `indexProbe` handles switches to index mode:
// `all_` becomes false, the walk is cleared and `found_` holds the lookup result. Only that one
// key narrows the set; every key is still tested per item by the caller.
CandidateItems::CandidateItems(const TinydbList& list, const tinydb_key* andKeys) : walk_(list.firstItem)
{
    if (!list.uniqueIndex.active())
        return;
    for (const tinydb_key* key = andKeys; key; key = key->next) {
        if (!key->column || !isEquality(key->op))
            continue;
        const int column = list.findColumn(key->column);
        if (column < 0 || !list.uniqueIndex.hasColumn(column))
            continue;
        const int type = list.columns[column]->type;
        tinydb_value probe;
        bool matchesNothing = false;
        if (!indexProbe(type, key->value, probe, matchesNothing)) {
            // The probe is freed on both paths, as a STRING probe holds text.
            probe.free(type);
            continue;
        }
        all_ = false;
        walk_ = nullptr;
        if (!matchesNothing)
            found_ = list.findByUnique(column, probe);
        probe.free(type);
        return;
    }
}

// Index mode hands out `found_` in order and then nullptr. Walk mode reads `next` before returning
// the item.
TinydbListItem* CandidateItems::next()
{
    if (!all_)
        return position_ < found_.size() ? found_[position_++] : nullptr;
    TinydbListItem* item = walk_;
    if (item)
        walk_ = item->next;
    return item;
}

int TinydbList::search(tinydb_result* result, const tinydb_key* keys, const tinydb_column* columnNames,
                       const tinydb_control* controls, uint64_t limit, uint64_t offset,
                       const tinydb_column* orderColumns)
{
    // `keys` is detached again before `query` goes out of scope, because the key list belongs to
    // the caller.
    tinydb_search_query query;
    query.keys = const_cast<tinydb_key*>(keys);
    const int code = search(result, &query, columnNames, controls, limit, offset, orderColumns);
    query.keys = nullptr;
    return code;
}

int TinydbList::search(tinydb_result* result, const tinydb_search_query* query, const tinydb_column* columnNames,
                       const tinydb_control* controls, uint64_t limit, uint64_t offset,
                       const tinydb_column* orderColumns)
{
    // The structure read lock covers both the item walk and the providers and is released only
    // after the provider loop.
    if (database)
        database->structReadLock("TinydbList::search");
    // A limit of 0 means no limit. Example: limit 0 becomes kNoLimit and `limited` is false.
    const bool limited = limit != 0 && limit != kNoLimit;
    if (limit == 0)
        limit = kNoLimit;
    std::vector<size_t> sources;
    addHeaders(result, columns, columnNames, sources);
    // -1 searches own items and every provider. 0 searches own items and providers with id 0. Any
    // other value searches only the provider with that id.
    const int providerId = tinydb_control_get_int(controls, "ProviderID");

    uint64_t skipped = 0;
    uint64_t held = 0;
    if (providerId == -1 || providerId == 0) {
        // The unit read guard covers the walk of own items only.
        TinydbUnitGuard guard(this, "TinydbList::search", TinydbUnitGuard::READ);
        // Only an AND root's keys narrow the walk; its subqueries are still tested per item.
        const bool andRoot = query && query->logicalOperator == tinydb_search_query::AND;
        CandidateItems items(*this, andRoot ? query->keys : nullptr);
        while (TinydbListItem* item = items.next()) {
            if (!testQuery(query, item))
                continue;
            // Without an order, offset and limit are applied during the walk. Example: five items,
            // offset 1 and limit 2 skip one item, keep two, then break. With an order every match
            // is kept, so sorting can happen first.
            if (!orderColumns && skipped < offset) {
                ++skipped;
                continue;
            }
            // Each row carries the item's identity.
            tinydb_result_row* row =
                tinydb_result_row_new(result, TINYDB_ROW_IDENTITY, static_cast<int>(item->identity), TINYDB_ROW_END);
            result->addRow(row);
            for (size_t source : sources)
                fillNextCell(result, columns[source]->type, item->values[source]);
            ++held;
            if (!orderColumns && held >= limit)
                break;
        }
    }
    // Ordering is needed if own rows exist or if any provider reports its rows unsorted.
    bool orderingNeeded = result->rowCount > 0;

    int code = 0;
    // What is still to skip. Providers receive it by reference and lower it as they skip rows.
    uint64_t remainingOffset = orderColumns ? 0 : offset - skipped;
    // Providers are asked when ordering, when unlimited, or when own rows fell short of the limit.
    if (orderColumns || !limited || static_cast<uint64_t>(result->rowCount) < limit) {
        providerLock.readLock();
        // Example: limit 5 with 3 own rows leaves 2 for the providers.
        uint64_t remainingLimit =
            (orderColumns || !limited) ? kNoLimit : limit - static_cast<uint64_t>(result->rowCount);
        for (TinydbProviderEntry* entry = providers; entry; entry = entry->next) {
            if (providerId != -1 && providerId != entry->id)
                continue;
            tinydb_search_query* narrowed = nullptr;
            // An entry that the query excludes is skipped; otherwise `narrowed` is passed to the
            // provider and freed after its search.
            if (query && !provider_match_rec(entry, query, narrowed))
                continue;
            const int before = result->rowCount;
            bool sorted = false;
            bool trimmed = false;
            code = entry->provider->search(result, narrowed, controls, remainingOffset, remainingLimit, orderColumns,
                                           sorted, trimmed);
            tinydb_free_provider_subquery(narrowed);
            // An unavailable provider leaves `code` set unless a later provider's search
            // overwrites it.
            if (code == TINYDB_ERR_LDAP_UNAVAILABLE)
                continue;
            // Recomputed from the total row count, own rows included.
            if (remainingLimit != kNoLimit)
                remainingLimit = limit > static_cast<uint64_t>(result->rowCount)
                                     ? limit - static_cast<uint64_t>(result->rowCount)
                                     : 0;
            if (!orderingNeeded && !sorted)
                orderingNeeded = true;
            // Without an order, a provider that added rows but did not report trimming makes the
            // search fail with TINYDB_ERR_SYSTEM, since its rows may ignore offset and limit.
            if (!orderColumns && result->rowCount > before && !trimmed) {
                code = TINYDB_ERR_SYSTEM;
                break;
            }
            if (remainingLimit == 0)
                break;
        }
        providerLock.unlock();
    }
    if (database)
        database->structUnlock("TinydbList::search");

    // The offset used up overall, by own items and providers together. Example: offset 3 with 1
    // own skip leaves 2; a provider skipping 1 leaves 1, so `skipped` is 2.
    if (!orderColumns)
        skipped = offset - remainingOffset;
    // Any other error is returned. An unavailable provider is tolerated only when rows were found
    // and the "ForceLDAP" control is absent.
    if (code != 0) {
        if (code != TINYDB_ERR_LDAP_UNAVAILABLE || result->rowCount == 0 ||
            tinydb_control_get_string(controls, "ForceLDAP"))
            return code;
    }
    // Sorts with a cap of limit + offset − skipped rows, then drops the offset and applies the
    // limit. Example: limit 2 and offset 1 cap the sort at 3 rows, then drop 1 and keep 2.
    if (orderColumns) {
        if (orderingNeeded)
            result->applyOrderBy(orderColumns, limited ? limit + offset - skipped : kNoLimit);
        if (skipped != offset || limited)
            result->applyOffsetAndLimit(offset - skipped, limit);
    }
    return 0;
}

// Same wrapping of a key list in a stack query as the list's overload.
int TinydbTable::search(tinydb_result* result, const tinydb_key* keys, const tinydb_column* columnNames,
                        const tinydb_control* controls, uint64_t limit, uint64_t offset,
                        const tinydb_column* orderColumns)
{
    tinydb_search_query query;
    query.keys = const_cast<tinydb_key*>(keys);
    const int code = search(result, &query, columnNames, controls, limit, offset, orderColumns);
    query.keys = nullptr;
    return code;
}

namespace {

// Overwrites a cell from the host's bound storage of a variable, for the fixed-width types
// and STRING; other types keep the stored value.
void readBound(const TableItem& variable, tinydb_value& cell)
{
    // The memcpy sizes come from the cell fields, so the bound storage must hold at least that
    // many bytes; STRING storage is read as NUL-terminated text.
    const void* storage = variable.boundStorage;
    switch (variable.type) {
    case TINYDB_STRING:
        cell.setString(static_cast<const char*>(storage));
        break;
    case TINYDB_INT:
    case TINYDB_IPADDR:
        std::memcpy(&cell.intValue, storage, sizeof cell.intValue);
        break;
    case TINYDB_INT64:
        std::memcpy(&cell.int64Value, storage, sizeof cell.int64Value);
        break;
    case TINYDB_PORT:
        std::memcpy(&cell.portValue, storage, sizeof cell.portValue);
        break;
    case TINYDB_IP6ADDR:
        std::memcpy(&cell.ip6Value, storage, sizeof cell.ip6Value);
        break;
    default:
        break;
    }
}

} // namespace

// A table answers with a single row of its variables. Controls, limit and order are ignored, and
// any nonzero offset yields headers but no row.
int TinydbTable::search(tinydb_result* result, const tinydb_search_query* query, const tinydb_column* columnNames,
                        const tinydb_control*, uint64_t, uint64_t offset, const tinydb_column*)
{
    if (query && (query->keys || query->left || query->right))
        return TINYDB_ERR_ILLEGAL; // tables take no conditions
    // Held for the whole call, including the early returns.
    StructReadGuard structGuard(database, "TinydbTable::search");
    std::vector<size_t> sources;
    addHeaders(result, variables, columnNames, sources);
    if (offset != 0)
        return 0;
    tinydb_result_row* row = tinydb_result_row_new(result, TINYDB_ROW_END);
    result->addRow(row);
    {
        TinydbUnitGuard guard(this, "TinydbTable::search", TinydbUnitGuard::READ);
        // Cells in header order; each is taken from its variable in turn.
        for (size_t source : sources) {
            const TableItem& variable = *variables[source];
            // The stored value is copied first; bound storage then overrides it, and a hook may
            // still change it, being called with change 0 and no old value.
            tinydb_value* cell = fillNextCell(result, variable.type, variable.value);
            if (!cell)
                continue;
            if (variable.boundStorage)
                readBound(variable, *cell);
            if (variable.hook)
                variable.hook(name, variable.name, variable.type, nullptr, cell, 0);
        }
    }
    return 0;
}
