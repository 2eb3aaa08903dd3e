/*
 * Init, Start and Stop each hand their member pointer to one routine, which spawns the threads,
 * runs the leftovers itself and joins.
 */
#include "service/set.h"

#include <thread>
#include <vector>

#include "core/panic.h"
#include "log/log.h"
#include "tethra/context.h"

namespace ks::service {

void Set::Add(std::shared_ptr<Service> service) { services_[std::move(service)] = true; }

void Set::Remove(const std::shared_ptr<Service>& service) { services_.erase(service); }

void Set::Init() { Do(&Service::Init); }
void Set::Start() { Do(&Service::Start); }
void Set::Stop() { Do(&Service::Stop); }

void Set::Do(void (Service::*op)()) {
  std::vector<std::thread> running;
  // Reserved up front so that push_back cannot throw while threads run; destroying a joinable
  // thread ends the process.
  running.reserve(services_.size());
  std::vector<Service*> here;
  // Read on the calling thread, since the new threads do not inherit its scope.
  const tethra::ContextPtr ctx = tethra::CancelScope::Current();
  for (const auto& [member, yes] : services_) {
    Service* s = member.get();
    auto [t, err] = core::TrySpawn([s, op, ctx] {
      tethra::CancelScope scope(ctx);
      (s->*op)();
    });
    if (err) {
      log::Warnf("service run without a thread of its own: %s", err);
      here.push_back(s);
    } else {
      running.push_back(std::move(t));
    }
  }
  for (Service* s : here) (s->*op)();
  for (std::thread& t : running) t.join();
}

}  // namespace ks::service
