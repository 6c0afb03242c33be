#include "toolkit/ToolkitFont.h"

#include <QFontDatabase>
#include <QStringList>

QFont toolkitFont()
{
    static const QFont font = [] {
        // Tahoma is narrow; the stand-ins are ordered by how close their widths come to it, so
        // captions laid out for it still fit the fixed client sizes.
        static const char* const candidates[] = {
            "Tahoma", "DejaVu Sans Condensed", "Liberation Sans Narrow", "Liberation Sans", "Arial", "DejaVu Sans"};
        const QStringList installed = QFontDatabase::families();
        QFont f;
        f.setStyleHint(QFont::SansSerif);
        for (const char* name : candidates) {
            if (installed.contains(QString::fromLatin1(name), Qt::CaseInsensitive)) {
                f.setFamily(QString::fromLatin1(name));
                break;
            }
        }
        f.setPointSize(8);
        return f;
    }();
    return font;
}
