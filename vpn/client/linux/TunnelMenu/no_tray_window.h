// Where the desktop has no tray: a small window with the status picture, the status line and
// the menu's items as buttons. It shows what the menu holds; a click chooses the item.
#pragma once

#include <QLabel>
#include <QWidget>

class QVBoxLayout;

namespace tunnelmenu {

class QtMenu;
class QtStatusItem;

class NoTrayWindow : public QWidget {
    Q_OBJECT
public:
    NoTrayWindow(QtMenu& menu, QtStatusItem& statusItem);

    // Builds the rows again from the menu's items and the status picture.
    void rebuild();

private:
    QtMenu& menu_;
    QtStatusItem& statusItem_;
    QLabel* picture_;
    QWidget* rows_ = nullptr;
    QVBoxLayout* layout_;
    bool rebuildQueued_ = false;
};

} // namespace tunnelmenu
