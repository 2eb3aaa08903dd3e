// Fuzz target over the JSON records of the service API: the first byte picks the record, the rest
// is the answer. A record that decodes encodes to a text that decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "api-client/records.h"

using namespace ks::apiclient;

namespace {

template <class T>
void RoundTrip(const std::string& in) {
  T first{};
  if (DecodeJSON(in, first)) return;
  auto [text, err] = EncodeJSON(first);
  if (err) return;  // a value the encoding refuses (a NaN or infinite float)
  T second{};
  if (DecodeJSON(text, second)) __builtin_trap();
  if constexpr (requires { first == second; }) {
    if (!(first == second)) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 12) {
    case 0: RoundTrip<Agent>(in); break;
    case 1: RoundTrip<std::vector<Agent>>(in); break;
    case 2: RoundTrip<AgentStatus>(in); break;
    case 3: RoundTrip<Command>(in); break;
    case 4: RoundTrip<ConfigData>(in); break;
    case 5: RoundTrip<Event>(in); break;
    case 6: RoundTrip<Host>(in); break;
    case 7: RoundTrip<HostAgents>(in); break;
    case 8: RoundTrip<HostAgentsResponse>(in); break;
    case 9: RoundTrip<HostID>(in); break;
    case 10: RoundTrip<StringMap>(in); break;
    default: RoundTrip<Bytes>(in); break;
  }
  return 0;
}
