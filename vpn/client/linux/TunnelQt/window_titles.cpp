#include "client/linux/TunnelQt/window_titles.h"

#include "client/linux/TunnelPaneCore/ui_text.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLayout>
#include <QScreen>
#include <QWidget>

#include <algorithm>

namespace tunnelqt {

namespace {

// Title bars are bold and carry up to three buttons, an icon and some padding: eight lines'
// height.
constexpr int kButtonRoomInLines = 8;

} // namespace

QString windowTitle(const QString& subject)
{
    const QString program = QString::fromUtf8(tunnelpane::uiText("Zanto Tarvel VPN Client"));
    if (subject.isEmpty()) return program;
    return subject + QStringLiteral(" \u2014 ") + program;
}

int titleBarWidth(const QString& title)
{
    QFont bold = QApplication::font();
    bold.setBold(true);
    const QFontMetrics metrics(bold);
    return metrics.horizontalAdvance(title) + kButtonRoomInLines * metrics.height();
}

void setFittingTitle(QWidget& window, const QString& title)
{
    window.setWindowTitle(title);
    int width = titleBarWidth(title);
    if (const QScreen* screen = window.screen() ? window.screen() : QApplication::primaryScreen())
        width = std::min(width, screen->availableGeometry().width());
    // An explicit minimum width replaces the layout's: keep what the contents need.
    if (const QLayout* layout = window.layout()) width = std::max(width, layout->totalMinimumSize().width());
    window.setMinimumWidth(width);
}

} // namespace tunnelqt
