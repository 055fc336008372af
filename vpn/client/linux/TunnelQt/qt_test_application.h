// The one QApplication of a Qt test binary, made on first use (after GoogleTest has parsed the
// command line); tests of windows call it before they make any widget.
#pragma once

#include <QApplication>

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

} // namespace tunnelqt::test
