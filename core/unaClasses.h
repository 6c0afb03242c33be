#pragma once
// The core runtime in one include: locked objects, events, lists and streams.
// Further core headers join this list as they are added.

#include "core/unaAbstractStream.h"
#include "core/unaAbstractTimer.h"
#include "core/unaEvent.h"
#include "core/unaList.h"
#include "core/unaMMTimer.h"
#include "core/unaMemoryStream.h"
#include "core/unaObject.h"
#include "core/unaStreamChunk.h"
#include "core/unaThread.h"
