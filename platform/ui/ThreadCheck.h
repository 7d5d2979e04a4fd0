#pragma once
// The main-thread form of the debug thread checks (see Core/ThreadCheck.h): built into the
// sanitizer build only.
#include "hubmodule/shared/common/Core/ThreadCheck.h"
#include "platform/ui/MainQueue.h"

#define VN_CHECK_MAIN_THREAD() VN_CHECK_THREAD(::platform::ui::MainQueue::IsMainThread(), "the main thread")
