// The agent's entry point.
#include <cstdio>

#include "core/exit.h"
#include "core/panic.h"
#include "core/uptime/uptime.h"

int main() {
  ks::core::InstallPanicHandler();
  ks::uptime::Start();
  std::fputs("ks-steward: start-up is not built yet\n", stderr);
  ks::core::Exit(2);
}
