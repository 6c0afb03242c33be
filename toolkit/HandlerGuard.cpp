#include "toolkit/HandlerGuard.h"

#include "toolkit/MessageBox.h"
#include "toolkit/TApplication.h"

void reportHandlerError(const std::string& message)
{
    // A failing error box must not become a second error inside the dispatch.
    try {
        showMessageBox(message, TApplication::Title(), mbiError);
    } catch (...) {
    }
}
