// Events: short records (type, level, message, about a host) posted to the service's API, either
// at once on the caller's thread (Send) or through a queue of 10 slots that one sender thread
// drains in order (SendFireAndForget, which never waits and drops an event when the queue is full).
//
// Both post through provider::api::EventsAPI, read at every post: neither may be used before
// start-up has made the API client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "api-client/records.h"

namespace ks::app::event {

class Sender {
 public:
  virtual ~Sender() = default;
  // The event's uuid when it was posted (or queued), "" when it was not.
  virtual std::string Send(uint64_t host, const std::string& eventType, const std::string& level,
                           const std::string& message) = 0;
};

// Posts at once and waits for the API; a failure is logged at WARN and gives "".
std::string Send(uint64_t host, const std::string& eventType, const std::string& level, const std::string& message);

// Queues without waiting; a full queue drops the event with a WARN line and gives "". Safe from
// any thread. The sender thread starts at the first call and lives until the process ends; events
// still queued then are lost.
std::string SendFireAndForget(uint64_t host, const std::string& eventType, const std::string& level,
                              const std::string& message);

// A new event: Start the current time in whole seconds (low 32 bits), a fresh random uuid, the
// arguments, everything else empty.
apiclient::Event buildEvent(uint64_t host, const std::string& eventType, const std::string& level,
                            const std::string& message);

// A queue of `slots` slots and its sender thread, which starts with the first event (with a later
// one when it cannot start then) and never ends.
std::unique_ptr<Sender> makeAsyncSender(size_t slots);

}  // namespace ks::app::event
