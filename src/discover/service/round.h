// One discovery round over the driver registry: the host's network interfaces are logged, then
// every enabled driver runs once, one after another on the caller's thread, while the registrar
// leaves slots. Nothing is registered here: the discovery service empties its host list before
// the round and sends what the drivers reported afterwards.
//
// A driver's exception of any kind (a panic included) is caught around its Discover:
// "panic for <name> driver:\n<text>\n" goes to standard error, "discovery failed for <name>" is
// logged as a warning, and the round goes on with the next driver. Hosts the driver reported
// before it failed stay reported.
//
// Rounds run one at a time under the discovery service's round lock. Each runs under a cancel
// signal that the probes' connections watch (RoundContext): raising it ends the probe under way at
// once and makes every later probe of the round fail at once, so that the drivers finish quickly
// (what they found without a probe is still reported). The round's end (RoundEnd: a stop, the
// first round's budget) raises that signal too, and ends the drivers' reading of processes as
// well; a round only held off its probes for a while (the supervisor's agent-list request) reads on.
#pragma once

#include "discover/service/registry.h"
#include "tethra/context.h"

namespace ks::discover {

// One round over the registry (its registrar must be set when any driver is enabled), under ctx
// (null: a signal of its own that no one raises) and its end (null: ctx; else end's raise must
// raise ctx too).
void Discover(Registry& registry, tethra::ContextPtr ctx = nullptr, tethra::ContextPtr end = nullptr);
// One round over TheRegistry().
void Discover();

// The cancel signal of the round in progress (its probes'); null between rounds.
tethra::ContextPtr RoundContext();
// The end of the round in progress: once raised, no driver reads further processes; null between
// rounds.
tethra::ContextPtr RoundEnd();

namespace internal {
// The once-per-process flag of the interface listing: true until the first round logged it.
void ResetNetworkInfoOnce();
}  // namespace internal

}  // namespace ks::discover
