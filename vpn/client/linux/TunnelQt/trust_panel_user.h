// For Qt tests: a "user" who acts on the trust panel once it is on screen.
#pragma once

#include "client/linux/TunnelQt/qt_trust_panel.h"

#include <QDialog>

#include <functional>

namespace tunnelqt::test {

// Runs user on the panel's dialog the next time the panel opens. A user who failed half-way
// leaves the panel open, so the panel is then aborted: otherwise its run never ends.
void actWhenOpened(QtTrustPanel& panel, std::function<void(QDialog&)> user);

} // namespace tunnelqt::test
