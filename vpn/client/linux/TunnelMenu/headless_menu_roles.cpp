/*
 * Carries out the menu and password-sheet roles without a display. Menu edits go by index to the
 * item list and are ignored for an index with no item, while open and choose pass the user's
 * action to the delegate when one is set. The sheet records what it was last shown for and how
 * often, and reports OK or Cancel to its delegate.
 */
#include "client/linux/TunnelMenu/headless_menu_roles.h"

namespace tunnelmenu {

void HeadlessMenu::setTitle(int index, const std::string& title)
{
    if (MenuItem* item = items_.find(index)) item->title = title;
}

void HeadlessMenu::setChecked(int index, bool checked)
{
    if (MenuItem* item = items_.find(index)) item->checked = checked;
}

void HeadlessMenu::setEnabled(int index, bool enabled)
{
    if (MenuItem* item = items_.find(index)) item->enabled = enabled;
}

void HeadlessMenu::open()
{
    if (delegate_) delegate_->menuNeedsUpdate(*this);
}

bool HeadlessMenu::choose(int index)
{
    const std::optional<MenuItem> item = items_.choosable(index);
    if (!item) return false;
    if (delegate_) delegate_->menuItemChosen(*item);
    return true;
}

void HeadlessPasswordSheet::beginSheet(SheetDelegate& delegate, int contextInfo, const std::string& shownFor)
{
    delegate_ = &delegate;
    contextInfo_ = contextInfo;
    connection = shownFor;
    shown = true;
    ++timesShown;
}

void HeadlessPasswordSheet::end(int returnCode)
{
    // Before beginSheet or after orderOut, OK and Cancel reach no delegate.
    if (!delegate_ || !shown) return;
    delegate_->didEndSheet(this, returnCode, contextInfo_);
}

} // namespace tunnelmenu
