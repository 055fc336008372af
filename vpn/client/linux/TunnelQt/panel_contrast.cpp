/*
 * Measures, for tests, how tray pictures read on panel colours. contrastRatio compares relative
 * luminances, standingShare composites a picture over a panel and counts the visible pixels that
 * stand out, and onPanels draws a comparison strip.
 */
#include "client/linux/TunnelQt/panel_contrast.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace tunnelqt::test {

namespace {

double luminance(QRgb colour)
{
    // Linearizes an sRGB channel: a straight segment up to 0.04045, a power curve above. 255 maps
    // to 1.0, so white has luminance 1.
    auto linear = [](int value) {
        const double channel = value / 255.0;
        return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(qRed(colour)) + 0.7152 * linear(qGreen(colour)) + 0.0722 * linear(qBlue(colour));
}

} // namespace

double contrastRatio(QRgb one, QRgb other)
{
    const double a = luminance(one);
    const double b = luminance(other);
    // Lighter over darker, each plus 0.05, giving 1 to 21: white on black is 1.05 / 0.05 = 21.
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

double standingShare(const QImage& picture, const QColor& panel)
{
    const QImage pixels = picture.convertToFormat(QImage::Format_ARGB32);
    QImage shown(pixels.size(), QImage::Format_RGB32);
    shown.fill(panel);
    // Drawing onto the filled panel yields the colours as seen, with partly transparent pixels
    // blended into the panel.
    QPainter(&shown).drawImage(0, 0, pixels);
    int visible = 0;
    int standing = 0;
    for (int y = 0; y < pixels.height(); ++y)
        for (int x = 0; x < pixels.width(); ++x) {
            // Pixels with alpha below 128 count neither as visible nor as standing.
            if (qAlpha(pixels.pixel(x, y)) < 128) continue;
            ++visible;
            if (contrastRatio(shown.pixel(x, y), panel.rgb()) >= 3.0) ++standing;
        }
    return visible == 0 ? 0.0 : static_cast<double>(standing) / visible;
}

QImage onPanels(const std::vector<QImage>& pictures, const std::vector<QColor>& panels)
{
    int side = 0;
    for (const QImage& picture : pictures)
        side = std::max({side, picture.width(), picture.height()});
    // A largest side of 32 gives a bar of 48 and a gap of 16; two pictures then need a width of 16
    // + 2 × 48 = 112.
    const int bar = side * 3 / 2;
    const int gap = side / 2;
    const int width = gap + static_cast<int>(pictures.size()) * (side + gap);
    QImage strip(width, bar * static_cast<int>(panels.size()), QImage::Format_RGB32);
    QPainter painter(&strip);
    for (size_t row = 0; row < panels.size(); ++row) {
        const int top = static_cast<int>(row) * bar;
        painter.fillRect(0, top, width, bar, panels[row]);
        int left = gap;
        for (const QImage& picture : pictures) {
            // Centres each picture in its side-wide cell and vertically in its bar.
            painter.drawImage(left + (side - picture.width()) / 2, top + (bar - picture.height()) / 2, picture);
            left += side + gap;
        }
    }
    return strip;
}

} // namespace tunnelqt::test
