// The items of a menu, in order, with the rules every menu front end follows: an index out of
// range is ignored, a separator is found by neither tag nor title, and only an enabled item that
// is no separator can be chosen.
#pragma once

#include "client/linux/TunnelMenu/menu_roles.h"

#include <optional>
#include <string>
#include <vector>

namespace tunnelmenu {

class MenuItemList {
public:
    int size() const { return static_cast<int>(items_.size()); }
    bool valid(int index) const { return index >= 0 && index < size(); }
    // An empty item when the index is out of range.
    MenuItem at(int index) const;
    // Index of the first item with this tag or title, -1 when none.
    int indexOfTag(int tag) const;
    int indexOfTitle(const std::string& title) const;
    // Index may be size() (append); false, and nothing inserted, when it is out of range.
    bool insert(const MenuItem& item, int index);
    bool remove(int index);
    // The item to change in place; nullptr when the index is out of range.
    MenuItem* find(int index);
    // A copy of the item that choosing index acts on (the chooser may change the menu while it
    // acts); nothing for a separator, a disabled item or an index out of range.
    std::optional<MenuItem> choosable(int index) const;

    const std::vector<MenuItem>& items() const { return items_; }

private:
    template <typename Match> int indexOf(Match match) const;

    std::vector<MenuItem> items_;
};

} // namespace tunnelmenu
