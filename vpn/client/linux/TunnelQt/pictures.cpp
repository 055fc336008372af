/*
 * Loads a status picture from the resources, dropping a trailing ".png" and taking the "@2x" file
 * at a ratio of 2 or more.
 */
#include "client/linux/TunnelQt/pictures.h"

namespace tunnelqt {

QPixmap picture(const QString& name, qreal devicePixelRatio)
{
    QString base = name;
    if (base.endsWith(QLatin1String(".png"))) base.chop(4);
    const QString suffix = devicePixelRatio >= 2.0 ? QStringLiteral("@2x.png") : QStringLiteral(".png");
    QPixmap pixmap(QStringLiteral(":/pictures/") + base + suffix);
    // Only a loaded @2x pixmap is marked with ratio 2.
    if (!pixmap.isNull() && devicePixelRatio >= 2.0) pixmap.setDevicePixelRatio(2.0);
    return pixmap;
}

} // namespace tunnelqt
