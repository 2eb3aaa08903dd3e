// Dialer: what opens a connection for the HTTP transport and for proxies. DirectDialer is the
// process's direct dialer: a plain dialer without time-outs at start, replaced by network set-up
// (on the main thread, before other threads) with the time-out dialer.
#pragma once

#include <memory>
#include <string>

#include "core/duration.h"
#include "core/error.h"
#include "tethra/conn.h"
#include "tethra/context.h"

namespace ks::proxy {

class Dialer {
 public:
  virtual ~Dialer() = default;
  core::Result<tethra::ConnPtr> Dial(const std::string& network, const std::string& address) {
    return DialContext(nullptr, network, address);
  }
  // Dial under a cancellation context (null: none); cancelling it aborts the dial.
  virtual core::Result<tethra::ConnPtr> DialContext(const tethra::ContextPtr& ctx, const std::string& network,
                                                    const std::string& address) = 0;
  // The time a whole dial may take (0: no limit). A dialer that talks to a proxy over a connection
  // of this dialer finishes its exchange within what remains of it.
  virtual core::Duration DialTimeout() const { return {}; }
};

using DialerPtr = std::shared_ptr<Dialer>;

extern DialerPtr DirectDialer;

}  // namespace ks::proxy
