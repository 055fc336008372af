/*
 * Keeps one hash multimap per unique column of a list; each map is keyed by the text keyOf derives
 * from a value and points at list items. setColumns fixes the columns and empties every map, so
 * items are inserted only after it. insert and erase then add or drop an item in every map.
 * findDuplicate narrows the candidates through a single probe map and confirms each one across all
 * unique columns. find answers an equality lookup on one unique column from its map alone.
 */
#include "tinydb/unique_index.h"

#include "tinydb/tinydb_list.h"

#include <cctype>
#include <cstring>

using namespace zanto::tinydb;

void UniqueIndex::setColumns(std::vector<int> positions, std::vector<int> types)
{
    positions_ = std::move(positions);
    types_ = std::move(types);
    // assign replaces every map with an empty one, so items indexed before this call are no longer
    // found until they are inserted again.
    maps_.assign(positions_.size(), Map());
    // Probe through a column whose values can differ: PWD, IDLIST and VOID all compare equal.
    probeSlot_ = 0;
    // Takes the first column whose type is not PWD, IDLIST or VOID. When every unique column has
    // one of those types, probeSlot_ stays 0 and every item in that map shares the one empty key.
    for (size_t i = 0; i < types_.size(); ++i) {
        if (types_[i] != TINYDB_PWD && types_[i] != TINYDB_IDLIST && types_[i] != TINYDB_VOID) {
            probeSlot_ = i;
            break;
        }
    }
}

bool UniqueIndex::hasColumn(int position) const { return slotOf(position) >= 0; }

// Linear search over the unique columns. Returns the slot shared by positions_, types_ and maps_,
// or -1 when position is not a unique column.
int UniqueIndex::slotOf(int position) const
{
    for (size_t i = 0; i < positions_.size(); ++i) {
        if (positions_[i] == position)
            return static_cast<int>(i);
    }
    return -1;
}

std::string UniqueIndex::keyOf(int type, const tinydb_value& value)
{
    switch (type) {
    case TINYDB_STRING: {
        std::string key = value.getString();
        for (char& c : key)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return key;
    }
    case TINYDB_INT:
    case TINYDB_IPADDR:
        // The key is the raw bytes of the stored field, sizeof that field long (4 bytes for a
        // 4-byte intValue), so equal fields give equal keys.
        return std::string(reinterpret_cast<const char*>(&value.intValue), sizeof value.intValue);
    case TINYDB_INT64:
        return std::string(reinterpret_cast<const char*>(&value.int64Value), sizeof value.int64Value);
    case TINYDB_PORT:
        return std::string(reinterpret_cast<const char*>(&value.portValue), sizeof value.portValue);
    case TINYDB_IP6ADDR:
        return std::string(reinterpret_cast<const char*>(&value.ip6Value), sizeof value.ip6Value);
    case TINYDB_BINARY:
        // An empty BINARY gives the empty key without reading data.
        if (value.binary.length == 0)
            return std::string();
        return std::string(reinterpret_cast<const char*>(value.binary.data), value.binary.length);
    default:
        return std::string(); // PWD, IDLIST, VOID: always equal
    }
}

void UniqueIndex::insert(TinydbListItem* item)
{
    // emplace on a multimap never rejects an equal key, so insert makes no uniqueness check;
    // findDuplicate is that check.
    for (size_t i = 0; i < positions_.size(); ++i)
        maps_[i].emplace(keyOf(types_[i], item->values[positions_[i]]), item);
}

void UniqueIndex::eraseFrom(Map& map, const std::string& key, const TinydbListItem* item)
{
    // Removes only this item's entry among those sharing the key; entries of other items with the
    // same key stay.
    auto [first, last] = map.equal_range(key);
    for (auto it = first; it != last; ++it) {
        if (it->second == item) {
            map.erase(it);
            return;
        }
    }
}

void UniqueIndex::erase(TinydbListItem* item)
{
    // Keys are recomputed from the item's current values. An item must therefore be erased before
    // those values change, or the key differs and eraseFrom removes nothing.
    for (size_t i = 0; i < positions_.size(); ++i)
        eraseFrom(maps_[i], keyOf(types_[i], item->values[positions_[i]]), item);
}

void UniqueIndex::clear()
{
    for (Map& map : maps_)
        map.clear();
}

TinydbListItem* UniqueIndex::findDuplicate(const tinydb_value* values, const TinydbListItem* except) const
{
    // With no unique column there is nothing to compare, so no item counts as a duplicate.
    if (!active())
        return nullptr;
    const Map& map = maps_[probeSlot_];
    // A matching key in the probe column only narrows the candidates; the loop below confirms each
    // one.
    auto [first, last] = map.equal_range(keyOf(types_[probeSlot_], values[positions_[probeSlot_]]));
    for (auto it = first; it != last; ++it) {
        TinydbListItem* other = it->second;
        // Skips except, so an item's own entry is not reported against itself.
        if (other == except)
            continue;
        bool equal = true;
        // A candidate is a duplicate only when every unique column compares equal, not just the
        // probe column.
        for (size_t i = 0; i < positions_.size() && equal; ++i)
            equal = tinydb_compare_values(types_[i], &values[positions_[i]], &other->values[positions_[i]]) == 0;
        if (equal)
            return other;
    }
    return nullptr;
}

std::vector<TinydbListItem*> UniqueIndex::find(int position, const tinydb_value& probe) const
{
    std::vector<TinydbListItem*> found;
    const int slot = slotOf(position);
    if (slot < 0)
        return found;
    // Positions that are not unique columns have already returned an empty vector; here the
    // bucket's items are copied in the multimap's order.
    auto [first, last] = maps_[slot].equal_range(keyOf(types_[slot], probe));
    for (auto it = first; it != last; ++it)
        found.push_back(it->second);
    return found;
}
