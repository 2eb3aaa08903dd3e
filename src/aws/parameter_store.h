// The parameter-store source of the configuration library, served by Systems Manager.
//
// At start-up, before the configuration is parsed:
//   config::NewParameterStore.Set(aws::NewParameterStore);
#pragma once

#include <memory>

#include "aws/config.h"
#include "config/parameter_store.h"

namespace ks::aws {

// A parameter store over an SSM client of the default configuration (LoadDefaultConfig with the
// process environment and the transports' hooks); none when that configuration cannot be loaded.
std::shared_ptr<config::ParameterStore> NewParameterStore();

// The same over a given configuration.
std::shared_ptr<config::ParameterStore> NewParameterStore(Config config);

}  // namespace ks::aws
