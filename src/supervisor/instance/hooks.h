// What an instance reaches beyond its program and its process: the fire-and-forget event sender
// and the options' default configuration-file list. Both live in the program's top layer, which
// points these hooks at them during start-up (Set, before threads start).
#pragma once

#include <cstdint>
#include <string>

#include "core/hook.h"

namespace ks::supervisor::instance {

// Queues an event (host id, type, level, text) without waiting; the event's id, or "" when it
// was not queued. Until start-up sets it, an event is only logged at WARN level.
extern core::Hook<std::string(uint64_t host, const std::string& type, const std::string& level,
                              const std::string& text)>
    SendEventFunc;

// The default configuration-file list (the options' Defaults), against which an instance
// decides whether to pass "--config-file=" to its agent.
extern core::Hook<std::string()> DefaultConfigFiles;

}  // namespace ks::supervisor::instance
