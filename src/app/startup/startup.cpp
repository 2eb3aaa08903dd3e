// Start-up steps 2 to 5: options, informational options, "silent", prerequisites.
#include "app/startup/startup.h"

#include <atomic>
#include <cstdio>

#include "app/lists/lists.h"
#include "core/exit.h"
#include "core/strings.h"
#include "core/textline.h"
#include "sys/privileges.h"

namespace ks::app {

namespace {

// Stays false until startup applies the option, so a message shown before that, such as an options
// error, still appears.
std::atomic<bool> silent{false};

const char* const kLicense =
    "ks-steward is licensed to you under the terms of your agreement with Kestrine for the use of\n"
    "its monitoring service. It may be used only to reach that service, and may not be copied,\n"
    "changed or given to others except as that agreement allows.\n"
    "\n"
    "It includes software of others, each under its own terms: the GNU C++ library (GPL with the\n"
    "runtime library exception), OpenSSL (Apache License 2.0), zlib (zlib licence), Boost (Boost\n"
    "Software License 1.0) and nlohmann/json (MIT licence).";

// Answers to informational options go to standard output unescaped and whatever "silent" says. The
// flush comes at once because the callers end the process next.
void printOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

const std::string buildInfo;

void displayWrite(const std::string& text) {
  if (silent.load()) return;
  std::string line;
  core::AppendLine(line, text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The order of the checks is the contract: informational options are answered before the token and
// the privileges are looked at, so they work without either.
std::shared_ptr<config::AppOptions> startup(discover::Registry& drivers, const Network& net) {
  auto [opts, err] = config::Options(drivers);
  if (err) {
    displayln(err);
    core::Exit(kStatusBadOptions);
  }

  if (opts->SelfTest()) {
    if (!net.selfTest) {
      displayln("self-test needs the API client, which this build does not have");
      core::Exit(1);
    }
    // The hook's result becomes the exit status. It runs before netSetup and initClient have been
    // called here, with the options just as they were read.
    core::Exit(net.selfTest(*opts));
  }
  if (opts->HelpSecret()) {
    opts->Usage(true);
    core::Exit(0);
  }
  if (opts->License()) {
    printOut(std::string(kLicense) + "\n");
    core::Exit(0);
  }
  if (opts->BuildVersion()) {
    printOut(buildInfo + "\n");
    core::Exit(0);
  }
  if (opts->AllKnownDrivers()) {
    ShowAllDrivers(drivers);
    core::Exit(0);
  }
  if (opts->AllKnownAgents()) {
    ShowAllAgents(drivers);
    core::Exit(0);
  }

  // From here on a failure may show only in the exit status: with "silent" and no token, the
  // process ends with 3 and prints nothing.
  if (opts->Silent()) silent.store(true);

  if (opts->APIToken().empty()) {
    displayln("api-token flag required");
    core::Exit(kStatusNoToken);
  }
  // A CR or LF would end the Authorization field early and let the rest of the token frame the
  // request; the token itself is never shown.
  if (core::HasControlByte(opts->APIToken())) {
    displayln("api-token holds a control byte");
    core::Exit(kStatusNoToken);
  }
  if (!sys::CurrentProcessHasPrivileges(sys::kPrivilegeElevatedAdmin | sys::kPrivilegeDebug)) {
    displayln("user is not an elevated admin, or lacks SeDebugPrivilege");
    core::Exit(kStatusNotPrivileged);
  }
  // This one test stands for the whole set: a build leaves either every hook empty or none, so
  // initClient and selfDelete are called below without a test of their own.
  if (!net.netSetup) {
    displayln("ks-steward: this build has no HTTP transport; start-up cannot go on");
    core::Exit(1);
  }
  if (core::Error netErr = net.netSetup(opts->ProxyURI(), opts->OverrideOsCerts(), opts->SkipCerts())) {
    displayf("bad proxy: %s\n", netErr);
    core::Exit(kStatusBadProxy);
  }
  net.initClient(opts->APIURI(), opts->APIToken());
  // Comes after initClient, so the client has been set up by then; the options are not returned in
  // this case.
  if (opts->SelfDelete()) core::Exit(net.selfDelete(*opts));
  return opts;
}

}  // namespace ks::app
