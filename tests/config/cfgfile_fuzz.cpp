// Fuzz target over the configuration file: the input is written to a file that a small option set
// reads. The built-in options that end the process (version, help) or reach the parameter store
// are set on the command line, so that the file cannot set them.
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <string>

#include "config/config.h"

using namespace ks;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = "/tmp/ks-cfgfile-fuzz-" + std::to_string(getpid()) + ".json";
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  core::Hook<std::vector<std::string>()>::Override args(config::argsFunc, [] {
    return std::vector<std::string>{"ks-steward", "--version=false", "--help=false", "--h=false", "--help-json=false",
                                    "--parameter-store-prefix="};
  });
  core::Hook<std::vector<std::string>()>::Override env(config::environFunc, [] { return std::vector<std::string>{}; });
  config::Config c;
  c.Name = "ks-steward";
  c.EnvPrefix = "KS";
  c.ConfigFile = path;
  c.Init();
  long long level = 4;
  core::Duration interval = std::chrono::seconds(60);
  std::string host, token;
  double ratio = 0.5;
  bool silent = false;
  c.Add(&level, "log-level", "Log level");
  c.Add(&interval, "checkin-interval", "Check-in interval");
  c.Add(&host, "hostname", "Host name");
  c.Add(&ratio, "ratio", "A ratio");
  c.AddMultiple({
      {"api-token", {"API token", &token, false, true}},
      {"silent", {"Write nothing at start-up", &silent, true}},
  });
  if (!c.Parse()) (void)c.CurrentConfig();
  std::remove(path.c_str());
  return 0;
}
