// The one QApplication of a Qt test binary, made on first use (after GoogleTest has parsed the
// command line); tests of windows call it before they make any widget.
#pragma once

#include <QApplication>
#include <QFontMetrics>

namespace tunnelqt::test {

inline QApplication& application()
{
    static int argc = 1;
    static char name[] = "qt-test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        auto* made = new QApplication(argc, argv);
        // Test windows come and go; the last one closing must not end the event loop.
        made->setQuitOnLastWindowClosed(false);
        return made;
    }();
    return *app;
}

// Where screenshots go: $ZT_SCREENSHOTS (the build tree's screenshots/ folder).
inline QString screenshotPath(const QString& name)
{
    return qEnvironmentVariable("ZT_SCREENSHOTS", QStringLiteral(".")) + QLatin1Char('/') + name;
}

// The width a window needs so that a title bar shows title uncut: the text in bold and room for
// three 32-pixel buttons.
inline int titleBarNeeds(const QString& title)
{
    QFont bold = QApplication::font();
    bold.setBold(true);
    return QFontMetrics(bold).horizontalAdvance(title) + 3 * 32;
}

} // namespace tunnelqt::test
