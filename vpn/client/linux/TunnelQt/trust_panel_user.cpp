/*
 * The single-shot connection runs user on the next opened signal only; any failure already
 * recorded in the test, even one from before, aborts the panel.
 */
#include "client/linux/TunnelQt/trust_panel_user.h"

#include <gtest/gtest.h>

#include <utility>

namespace tunnelqt::test {

void actWhenOpened(QtTrustPanel& panel, std::function<void(QDialog&)> user)
{
    QObject::connect(
        &panel, &QtTrustPanel::opened, &panel,
        [&panel, user = std::move(user)] {
            user(*panel.dialog());
            if (::testing::Test::HasFailure()) panel.abort();
        },
        Qt::SingleShotConnection);
}

} // namespace tunnelqt::test
