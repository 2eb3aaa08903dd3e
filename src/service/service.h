// The common shape of the agent's background services, and the collection that runs one phase on
// all of them at once.
#pragma once

#include <memory>

namespace ks::service {

// A background service: Init, then Start, then Stop. Each operation handles its own failures and
// reports nothing.
class Service {
 public:
  virtual ~Service() = default;
  virtual void Init() = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

// The services of the process. A member is identified by the service object itself.
class Collection {
 public:
  virtual ~Collection() = default;
  virtual void Add(std::shared_ptr<Service> service) = 0;
  virtual void Init() = 0;
  virtual void Remove(const std::shared_ptr<Service>& service) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
};

}  // namespace ks::service
