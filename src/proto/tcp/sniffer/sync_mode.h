// The capture synchronisation modes and their names.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace ks::sniffer {

enum CapSyncMode : uint8_t { kCapSyncSync = 0, kCapSyncAsync = 1, kCapSyncAuto = 2 };

inline const std::map<CapSyncMode, std::string> capSyncModeNames = {
    {kCapSyncSync, "sync"},
    {kCapSyncAsync, "async"},
    {kCapSyncAuto, "auto"},
};

}  // namespace ks::sniffer
