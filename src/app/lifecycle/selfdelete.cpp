// The self-delete: this machine's operating-system host removed from the service.
#include "app/lifecycle/host.h"
#include "app/lifecycle/selftest.h"
#include "app/startup/startup.h"
#include "log/log.h"
#include "provider/api/api.h"

namespace ks::app {

namespace {

// The "%+v" text of the records: each field's name before its value.
std::string describe(const sys::OsHostInfo& i) {
  return core::Sprintf("{OS:%s Architecture:%s Version:%s Hostname:%s}", i.OS, i.Architecture, i.Version,
                       i.Hostname);
}
// The text leaves out the record's options, which registerOsHost may have filled with an install
// id.
std::string describe(const apiclient::Host& h) {
  return core::Sprintf("{ID:%d UUID:%s Name:%s Type:%s Description:%s Parent:%d Os:%s Arch:%s}", h.ID, h.UUID,
                       h.Name, h.Type, h.Description, h.Parent, h.Os, h.Arch);
}

}  // namespace

// The lookup goes through lookupOsHost, so the record's os and arch may be corrected just before
// it is deleted. Lookup failures are retried there, while the deletion is tried once.
int selfDelete(config::AppOptions& opts) {
  displayln("starting self delete");
  log::Println("self delete found os hostname: ", opts.Hostname());
  auto [info, infoErr] = sys::GetOsHostInfo(opts.Hostname());
  if (infoErr) {
    log::Warnln("failed to get host info during self delete: ", infoErr);
    return 1;
  }
  log::Printf("self delete found hostinfo: %s", describe(info));
  auto [host, err] = lookupOsHost(opts, info);
  // No host record counts as a failure too: the status is 1 and the warning then carries an empty
  // error. The check also guards the dereferences of host below.
  if (err || !host) {
    log::Warnln("failed to look up host during self delete: ", err);
    return 1;
  }
  log::Printf("osHost: %s", describe(*host));
  if (auto reply = provider::api::HostsAPI->Delete(host->ID); reply.err) {
    log::Warnln("failed to (self) delete host: ", reply.err);
    return 1;
  }
  displayln("successfully deleted");
  return 0;
}

}  // namespace ks::app
