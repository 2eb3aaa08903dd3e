// Set: the Collection of the process's services. A phase (Init, Start, Stop) calls that operation
// of every member at once, one thread per member, and returns when all of them have returned:
// it lasts as long as the slowest member. Nothing catches a failure inside a member. Each member's
// thread runs under the caller's cancel scope (tethra::CancelScope), when it has one. A member
// whose thread cannot start runs on the caller's thread, after the others have started.
//
// Add and Remove take no lock: the set is filled before it is handed on and is not changed while
// a phase runs.
#pragma once

#include <map>
#include <memory>

#include "service/service.h"

namespace ks::service {

class Set : public Collection {
 public:
  // Adding a member twice keeps one member.
  void Add(std::shared_ptr<Service> service) override;
  void Init() override;
  void Remove(const std::shared_ptr<Service>& service) override;
  void Start() override;
  void Stop() override;

 private:
  void Do(void (Service::*op)());

  std::map<std::shared_ptr<Service>, bool> services_;
};

}  // namespace ks::service
