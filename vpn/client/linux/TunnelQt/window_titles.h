// Titles of the programs' windows: what the window shows, then the program, and a window wide
// enough that the title bar does not cut its title.
#pragma once

#include <QString>

class QWidget;

namespace tunnelqt {

// "subject — Zanto Tarvel VPN Client"; the program's name alone for an empty subject.
QString windowTitle(const QString& subject = QString());

// The width a title bar needs for title: the text in the bold window font and room for the
// window buttons either side.
int titleBarWidth(const QString& title);

// Sets window's title and makes its minimum width hold it (never more than the screen offers).
void setFittingTitle(QWidget& window, const QString& title);

} // namespace tunnelqt
