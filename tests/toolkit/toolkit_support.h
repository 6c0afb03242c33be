#pragma once
// Helpers shared by the toolkit's GUI tests: a message box hook that records instead of
// blocking, and a counter for handlers.

#include "toolkit/MessageBox.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

struct RecordedBox {
    std::string text;
    std::string caption;
    TMessageBoxIcon icon;
};

/// Replaces the modal message box while it lives and records every box asked for.
class MessageBoxRecorder {
public:
    MessageBoxRecorder()
    {
        previous_ =
            setMessageBoxHook([this](const std::string& text, const std::string& caption, TMessageBoxIcon icon) {
                boxes.push_back({text, caption, icon});
                return mrOk;
            });
    }
    ~MessageBoxRecorder() { setMessageBoxHook(previous_); }
    MessageBoxRecorder(const MessageBoxRecorder&) = delete;
    MessageBoxRecorder& operator=(const MessageBoxRecorder&) = delete;

    std::vector<RecordedBox> boxes;

private:
    MessageBoxHook previous_;
};

/// Once a modal window is open, hands it to answer (which must close it). Polls the message loop
/// that the modal window runs, so a test that opens one never hangs waiting for a click.
inline void answerModalWindow(std::function<void(QWidget*)> answer, int triesLeft = 1000)
{
    QTimer::singleShot(10, [answer = std::move(answer), triesLeft] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal != nullptr)
            answer(modal);
        else if (triesLeft > 0)
            answerModalWindow(answer, triesLeft - 1);
    });
}
