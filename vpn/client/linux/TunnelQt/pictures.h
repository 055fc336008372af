// The status pictures, Qt resources under their own names: the pane's "red", "yellow" and
// "green", the tray's "disconnected.png", "connecting.png" and "connected.png" (in the pane's colour
// of that state, outlined).
// At a device pixel ratio of 2 or more the "@2x" form is taken, which carries that ratio.
#pragma once

#include <QPixmap>
#include <QString>

namespace tunnelqt {

// The picture of that name (".png" may be left out); a null pixmap when there is none.
QPixmap picture(const QString& name, qreal devicePixelRatio = 1.0);

} // namespace tunnelqt
