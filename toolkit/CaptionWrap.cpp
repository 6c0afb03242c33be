/*
 * Wraps greedily: wrapCaption keeps the text's own line breaks and adds words to a line for as
 * long as drawnWidth says they fit.
 */
#include "toolkit/CaptionWrap.h"

#include <QStringList>

namespace {

// Width of a piece of caption as drawn: a single "&" is a mark, "&&" draws one "&".
int drawnWidth(const QFontMetrics& metrics, QString text)
{
    // Pairs are set aside first so that removing single marks cannot eat them: "A&&B" measures as
    // "A&B" and "&File" as "File".
    text.replace(QLatin1String("&&"), QLatin1String("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QLatin1Char('\x01'), QLatin1Char('&'));
    return metrics.horizontalAdvance(text);
}

} // namespace

QString wrapCaption(const QString& text, const QFontMetrics& metrics, int width)
{
    QStringList lines;
    for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
        QString line;
        for (const QString& word : paragraph.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            const QString candidate = line.isEmpty() ? word : line + QLatin1Char(' ') + word;
            // A word too wide for the width still gets its own line, unbroken.
            if (!line.isEmpty() && drawnWidth(metrics, candidate) > width) {
                lines << line;
                line = word;
            } else {
                line = candidate;
            }
        }
        // An empty paragraph adds an empty line, so blank lines survive.
        lines << line;
    }
    return lines.join(QLatin1Char('\n'));
}
