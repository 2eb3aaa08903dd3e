#include "service/set.h"

#include <thread>
#include <vector>

#include "core/panic.h"
#include "tethra/context.h"

namespace ks::service {

void Set::Add(std::shared_ptr<Service> service) { services_[std::move(service)] = true; }

void Set::Remove(const std::shared_ptr<Service>& service) { services_.erase(service); }

void Set::Init() { Do(&Service::Init); }
void Set::Start() { Do(&Service::Start); }
void Set::Stop() { Do(&Service::Stop); }

void Set::Do(void (Service::*op)()) {
  std::vector<std::thread> running;
  running.reserve(services_.size());
  const tethra::ContextPtr ctx = tethra::CancelScope::Current();
  for (const auto& [member, yes] : services_) {
    Service* s = member.get();
    running.push_back(core::Spawn([s, op, ctx] {
      tethra::CancelScope scope(ctx);
      (s->*op)();
    }));
  }
  for (std::thread& t : running) t.join();
}

}  // namespace ks::service
