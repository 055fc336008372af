// For Qt tests: how a tray picture reads on a panel. Contrast is WCAG 2's ratio of relative
// luminances (3:1 is its minimum for graphics).
#pragma once

#include <QColor>
#include <QImage>

#include <vector>

namespace tunnelqt::test {

double contrastRatio(QRgb one, QRgb other);

// Of the picture's visible pixels (at least half opaque), the share that stands 3:1 or more
// from the panel once the picture is drawn over it; 0 for a picture without visible pixels.
double standingShare(const QImage& picture, const QColor& panel);

// A screenshot of the pictures side by side on a panel bar, one bar per colour; the bar is half
// again as high as the pictures.
QImage onPanels(const std::vector<QImage>& pictures, const std::vector<QColor>& panels);

} // namespace tunnelqt::test
