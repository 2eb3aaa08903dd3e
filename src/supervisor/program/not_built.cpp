// The program-store operations before their implementation is linked in: each panics.
#include "core/panic.h"
#include "supervisor/program/program.h"

namespace ks::supervisor::program {

// Fails loudly in place of store.cpp and cache.cpp, which also define NewProgram and
// ExecutableToAgentname, so one binary can link only one side. The lambda must spell out its
// return type: with no return statement it would be deduced as void, which cannot become a record
// pointer.
core::Hook<std::shared_ptr<Program>(const std::string&, std::shared_ptr<const checksum::HashFactory>,
                                    std::shared_ptr<const Config>)>
    NewProgram([](const std::string&, std::shared_ptr<const checksum::HashFactory>,
                  std::shared_ptr<const Config>) -> std::shared_ptr<Program> { core::ThrowPanic("program store not built"); });

void CleanupDownloadDir(const Config&, const std::vector<std::string>&) { core::ThrowPanic("program store not built"); }

std::string ExecutableToAgentname(const std::string&) { core::ThrowPanic("program store not built"); }

}  // namespace ks::supervisor::program
