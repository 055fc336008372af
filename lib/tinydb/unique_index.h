// UniqueIndex: hash index over the unique columns of a list, with the equality of
// tinydb_compare_values (texts ignoring ASCII case; PWD, IDLIST and VOID values always
// equal). It answers the unique check and "=" lookups on a unique column without a walk
// over every item. The list updates it under its writer lock on every change of an item.
#pragma once

#include "tinydb/tinydb_value.h"

#include <string>
#include <unordered_map>
#include <vector>

struct TinydbListItem;

class UniqueIndex {
public:
    // The unique columns: their positions in the item's values and their types.
    void setColumns(std::vector<int> positions, std::vector<int> types);
    // True when the list has at least one unique column.
    bool active() const { return !positions_.empty(); }
    bool hasColumn(int position) const;

    void insert(TinydbListItem* item);
    void erase(TinydbListItem* item);
    void clear();

    // An item other than `except` whose values equal `values` in every unique column.
    TinydbListItem* findDuplicate(const tinydb_value* values, const TinydbListItem* except) const;
    // The items whose value in the unique column `position` equals `probe` (any order).
    std::vector<TinydbListItem*> find(int position, const tinydb_value& probe) const;

    // The hash key of a value: equal keys exactly when tinydb_compare_values says equal.
    static std::string keyOf(int type, const tinydb_value& value);

private:
    using Map = std::unordered_multimap<std::string, TinydbListItem*>;
    int slotOf(int position) const;
    void eraseFrom(Map& map, const std::string& key, const TinydbListItem* item);

    std::vector<int> positions_;
    std::vector<int> types_;
    std::vector<Map> maps_; // one per unique column
    size_t probeSlot_ = 0;  // the most selective column for the unique check
};
