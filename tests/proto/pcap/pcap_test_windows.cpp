// The capture handle where Npcap is not installed (a Wine prefix has no Npcap folder). That this
// program runs at all shows that the capture library is bound at run time, not imported.
#include "proto/pcap/pcap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "w32/binding.h"

namespace ks::pcap {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(NoCaptureLibrary, OpeningACaptureFailsWithTheLibraryAndTheReason) {
  if (w32::SystemBinder().Library(w32::kWpcap).address != nullptr) GTEST_SKIP() << "Npcap is installed here";
  Pcap p;
  p.FileName = "C:\\nothing-here.pcap";
  const std::string want = "pcap: packet capture is not available: Npcap\\wpcap.dll: ";
  for (auto open : {&Pcap::Open, &Pcap::OpenFile}) {
    const core::Error err = (p.*open)();
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), StartsWith(want));
    EXPECT_GT(err.message().size(), want.size()) << "the system's reason follows";
  }
  // The rest of the handle works on without a capture.
  EXPECT_THAT(p.Loop([](pkt::TcpPacket&) { return false; }, true).message(), HasSubstr("capture is not open"));
  EXPECT_THAT(p.Activate().message(), HasSubstr("capture is not open"));
  p.BreakLoop();
  EXPECT_FALSE(p.GetErr());
  p.Close();
}

}  // namespace
}  // namespace ks::pcap
