#pragma once
// The application handle: what the shell (or the command-line tool) hands to
// the commands. To the stream it is the sink of its events.

#include <memory>

#include "stream/events.h"

namespace trellicast {

class AppHandle : public EventSink {};

using AppHandlePtr = std::shared_ptr<AppHandle>;

}  // namespace trellicast
