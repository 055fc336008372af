#include "client/linux/TunnelMenu/headless_menu_roles.h"

namespace tunnelmenu {

MenuItem HeadlessMenu::itemAtIndex(int index) const
{
    return valid(index) ? items_[static_cast<size_t>(index)] : MenuItem{};
}

int HeadlessMenu::indexOfItemWithTag(int tag) const
{
    for (size_t index = 0; index < items_.size(); ++index)
        if (!items_[index].separator && items_[index].tag == tag) return static_cast<int>(index);
    return -1;
}

int HeadlessMenu::indexOfItemWithTitle(const std::string& title) const
{
    for (size_t index = 0; index < items_.size(); ++index)
        if (!items_[index].separator && items_[index].title == title) return static_cast<int>(index);
    return -1;
}

void HeadlessMenu::insertItem(const MenuItem& item, int index)
{
    if (index < 0 || index > numberOfItems()) return;
    items_.insert(items_.begin() + index, item);
}

void HeadlessMenu::removeItemAtIndex(int index)
{
    if (valid(index)) items_.erase(items_.begin() + index);
}

void HeadlessMenu::setTitle(int index, const std::string& title)
{
    if (valid(index)) items_[static_cast<size_t>(index)].title = title;
}

void HeadlessMenu::setChecked(int index, bool checked)
{
    if (valid(index)) items_[static_cast<size_t>(index)].checked = checked;
}

void HeadlessMenu::setEnabled(int index, bool enabled)
{
    if (valid(index)) items_[static_cast<size_t>(index)].enabled = enabled;
}

void HeadlessMenu::open()
{
    if (delegate_) delegate_->menuNeedsUpdate(*this);
}

bool HeadlessMenu::choose(int index)
{
    if (!valid(index)) return false;
    const MenuItem item = items_[static_cast<size_t>(index)];
    if (item.separator || !item.enabled) return false;
    if (delegate_) delegate_->menuItemChosen(item);
    return true;
}

void HeadlessPasswordSheet::beginSheet(SheetDelegate& delegate, int contextInfo)
{
    delegate_ = &delegate;
    contextInfo_ = contextInfo;
    shown = true;
    ++timesShown;
}

void HeadlessPasswordSheet::end(int returnCode)
{
    if (!delegate_ || !shown) return;
    delegate_->didEndSheet(this, returnCode, contextInfo_);
}

} // namespace tunnelmenu
