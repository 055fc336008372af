/*
 * Stores a menu's items in a vector and checks each index against size() before using it. An
 * out-of-range index gives an empty item, a null pointer, false or nothing, rather than touching
 * the vector. Tag and title lookups share one linear search that skips separators.
 */
#include "client/linux/TunnelMenu/menu_item_list.h"

namespace tunnelmenu {

MenuItem MenuItemList::at(int index) const
{
    return valid(index) ? items_[static_cast<size_t>(index)] : MenuItem{};
}

template <typename Match> int MenuItemList::indexOf(Match match) const
{
    // The scan returns the first match, so when two items carry tag 3 the one at the lower index
    // wins.
    for (size_t index = 0; index < items_.size(); ++index)
        if (!items_[index].separator && match(items_[index])) return static_cast<int>(index);
    return -1;
}

int MenuItemList::indexOfTag(int tag) const
{
    return indexOf([tag](const MenuItem& item) { return item.tag == tag; });
}

int MenuItemList::indexOfTitle(const std::string& title) const
{
    return indexOf([&title](const MenuItem& item) { return item.title == title; });
}

bool MenuItemList::insert(const MenuItem& item, int index)
{
    // An index equal to size() passes and appends: with 4 items, index 4 adds a fifth at the end,
    // while 5 is refused.
    if (index < 0 || index > size()) return false;
    items_.insert(items_.begin() + index, item);
    return true;
}

bool MenuItemList::remove(int index)
{
    if (!valid(index)) return false;
    items_.erase(items_.begin() + index);
    return true;
}

MenuItem* MenuItemList::find(int index)
{
    return valid(index) ? &items_[static_cast<size_t>(index)] : nullptr;
}

std::optional<MenuItem> MenuItemList::choosable(int index) const
{
    if (!valid(index)) return std::nullopt;
    const MenuItem& item = items_[static_cast<size_t>(index)];
    if (item.separator || !item.enabled) return std::nullopt;
    return item;
}

} // namespace tunnelmenu
