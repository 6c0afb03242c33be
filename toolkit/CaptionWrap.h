#pragma once
// Breaking a caption into lines for controls whose Qt widget draws only explicit line breaks.

#include <QFontMetrics>
#include <QString>

/// Inserts line breaks between words so that no line of text is wider than width pixels when
/// drawn with metrics, as far as single words allow. Accelerator marks ("&") take no room.
QString wrapCaption(const QString& text, const QFontMetrics& metrics, int width);
