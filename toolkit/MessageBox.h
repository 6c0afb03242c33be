#pragma once
// Modal message box with an OK button, and the hook that tests use in its place.

#include <functional>
#include <string>

enum TMessageBoxIcon { mbiNone, mbiInformation, mbiWarning, mbiError };

/// Result of a message box confirmed with its OK button.
constexpr int mrOk = 1;

/// Replaces the modal box; gets the text, the caption and the icon and returns the result.
using MessageBoxHook = std::function<int(const std::string& text, const std::string& caption, TMessageBoxIcon icon)>;

/// Shows text in a modal box titled caption with the icon and an OK button (UI thread).
/// With a hook installed, the hook is called instead and its result returned.
int showMessageBox(const std::string& text, const std::string& caption, TMessageBoxIcon icon);

/// Installs hook (empty: the real box again) and returns the one it replaces (UI thread).
MessageBoxHook setMessageBoxHook(MessageBoxHook hook);
