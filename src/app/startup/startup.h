// Start-up's first steps: reading the options, answering the informational options, "silent",
// and the prerequisites (the token, the privileges, network set-up, the API client, self-delete),
// each failure ending the process with its fixed status; and the writers of start-up messages.
//
// Everything runs on the main thread before the program's own threads start.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "app/config/options.h"
#include "core/error.h"
#include "core/fmt.h"

namespace ks::discover {
class Registry;
}

namespace ks::app {

// Exit statuses of start-up.
inline constexpr int kStatusBadOptions = 2;
inline constexpr int kStatusNoToken = 3;
inline constexpr int kStatusBadProxy = 4;
inline constexpr int kStatusNotPrivileged = 9;

// The pieces of start-up that need the HTTP transport and the API client (ks_lifecycle provides
// them). A build without them leaves every member empty.
struct Network {
  std::function<int(config::AppOptions&)> selfTest;
  // (proxy-uri, override-os-certs, skip-certs)
  std::function<core::Error(const std::string&, bool, bool)> netSetup;
  // (api-uri, api-token)
  std::function<void(const std::string&, const std::string&)> initClient;
  std::function<int(config::AppOptions&)> selfDelete;
  // The agent's run from the lock file on; never returns.
  std::function<void(std::shared_ptr<config::AppOptions>, discover::Registry&)> run;
};

// Fills the hooks that this build provides (the parameter store of the options) and returns its
// network pieces. Called first in main.
Network SetUpPlatform();

// Start-up messages go to standard error, or nowhere once "silent" took effect: each text one line,
// escaped and cut as a log line is (core/textline.h). A write error is ignored.
void displayWrite(const std::string& text);
template <class... A>
void displayf(std::string_view format, const A&... a) {
  displayWrite(core::Sprintf(format, a...));
}
template <class... A>
void displayln(const A&... a) {
  displayWrite(core::Sprintln(a...) + "\n");
}

// The text that "build-version" prints; empty in this build.
extern const std::string buildInfo;

// Reads the options and runs the informational options and prerequisites; returns the options only
// when the process is to continue, and otherwise ends it.
std::shared_ptr<config::AppOptions> startup(discover::Registry& drivers, const Network& net);

}  // namespace ks::app
