#pragma once
// The font of every window: Tahoma 8 pt where it is installed, else the nearest sans-serif.

#include <QFont>

/// Tahoma 8 pt, or the closest installed narrow sans-serif face at 8 pt (UI thread, after the
/// application object exists). The choice is made once and kept.
QFont toolkitFont();
