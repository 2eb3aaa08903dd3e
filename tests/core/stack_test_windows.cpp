// Stack traces under Windows name each frame's module, its offset there and the function.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "core/modules_windows.h"
#include "core/panic.h"

__attribute__((noinline)) std::string StackTestWindowsInner() {
  std::string s = ks::core::CurrentStack();
  asm volatile("");  // not a tail call
  return s;
}

namespace ks::core {
namespace {

using ::testing::HasSubstr;

TEST(Stack, FramesNameTheModuleTheOffsetAndTheFunction) {
  const std::string stack = StackTestWindowsInner();
  const std::string first = stack.substr(0, stack.find('\n'));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, std::regex(R"(    ([^+ ]+)\+0x([0-9a-f]+) (.*)\+0x([0-9a-f]+))"))) << stack;
  EXPECT_EQ(m[1].str(), "ks_core_tests.exe");
  EXPECT_THAT(m[3].str(), HasSubstr("StackTestWindowsInner"));
  // The module's offset less the function's is where the function begins in the module.
  const auto base = reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr));
  const auto entry = reinterpret_cast<uintptr_t>(&StackTestWindowsInner);
  EXPECT_EQ(std::stoull(m[2].str(), nullptr, 16) - std::stoull(m[4].str(), nullptr, 16), entry - base) << stack;
  // The callers are named too.
  EXPECT_THAT(stack, HasSubstr("Stack_FramesNameTheModuleTheOffsetAndTheFunction_Test::TestBody()+0x"));
}

TEST(Stack, TheProgramsFunctionsComeFromItsSymbolTable) {
  const std::vector<LoadedModule> modules = LoadedModules();
  ASSERT_FALSE(modules.empty());
  const auto entry = reinterpret_cast<uintptr_t>(&StackTestWindowsInner);
  const LoadedModule* exe = ModuleOf(modules, entry);
  ASSERT_NE(exe, nullptr);
  EXPECT_EQ(BaseName(exe->path), "ks_core_tests.exe");
  const std::vector<FunctionSymbol> symbols = CoffFunctions(exe->path);
  const FunctionSymbol* f = FunctionAt(symbols, entry - exe->base);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->rva, entry - exe->base);
  EXPECT_THAT(Demangle(f->name), HasSubstr("StackTestWindowsInner"));
  EXPECT_EQ(FunctionAt(symbols, 0), nullptr) << "the headers hold no function";
  EXPECT_TRUE(CoffFunctions("C:\\no-such-file.exe").empty());
}

}  // namespace
}  // namespace ks::core
