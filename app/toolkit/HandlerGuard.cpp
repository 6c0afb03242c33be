#include "app/toolkit/HandlerGuard.h"

#include "app/toolkit/MessageBox.h"
#include "app/toolkit/TApplication.h"

void reportHandlerError(const std::string& message)
{
    // A failing error box must not become a second error inside the dispatch.
    try {
        showMessageBox(message, TApplication::Title(), mbiError);
    } catch (...) {
    }
}
