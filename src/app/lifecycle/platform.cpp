// The network pieces of start-up in a build with the HTTP transport and the API client, and the
// parameter store of the options.
#include "app/config/options.h"
#include "app/event/event.h"
#include "app/lifecycle/agent.h"
#include "app/lifecycle/selftest.h"
#include "app/startup/startup.h"
#include "aws/parameter_store.h"
#include "config/parameter_store.h"
#include "provider/api/api.h"
#include "supervisor/instance/hooks.h"
#include "tethra_http/netsetup.h"

namespace ks::app {

Network SetUpPlatform() {
  ::ks::config::NewParameterStore.Set([] { return aws::NewParameterStore(); });
  // What the supervisor's instances reach of this layer: the events they send (a restart loop)
  // and the default configuration-file list, against which each decides its agent's arguments.
  supervisor::instance::SendEventFunc.Set(event::SendFireAndForget);
  supervisor::instance::DefaultConfigFiles.Set([] {
    static const std::string files = config::Defaults()->ConfigFiles();
    return files;
  });
  return Network{
      .selfTest = selfTest,
      .netSetup = tethra::NetSetup,
      .initClient = [](const std::string& uri, const std::string& token) { provider::api::InitClient(uri, token); },
      .selfDelete = selfDelete,
      .run = runAgent,
  };
}

}  // namespace ks::app
