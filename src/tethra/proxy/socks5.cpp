/*
 * Opens a connection to the proxy through the forward dialer, then asks the proxy over it to
 * connect to the real target. DialContext owns the set-up and clean-up: it puts the deadline and
 * the cancellation watch on the connection, runs Connect, and takes both off again on success.
 * Connect does the talking in strict order: greeting, optional user name and password, request,
 * reply. Each reply is read to its exact length, because the next byte after the last one already
 * belongs to the caller's own traffic.
 */
#include "tethra/proxy/socks5.h"

#include <cstdint>
#include <vector>

#include "core/clock.h"
#include "core/fmt.h"
#include "core/strconv.h"
#include "tethra/hostport.h"
#include "tethra/ip.h"

namespace ks::proxy {

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kNoAuth = 0;
constexpr uint8_t kUserPass = 2;
constexpr uint8_t kNoAcceptable = 255;
constexpr uint8_t kConnect = 1;
constexpr uint8_t kTypeIPv4 = 1;
constexpr uint8_t kTypeDomain = 3;
constexpr uint8_t kTypeIPv6 = 4;

// Puts the failed step before the cause's text and passes the cause itself to Wrap as well.
core::Error Fail(const std::string& what, const core::Error& cause) {
  return core::Error::Wrap(what + ": " + cause.message(), cause);
}

}  // namespace

std::string ReplyText(uint8_t code) {
  static const char* const kTexts[] = {"",
                                       "general failure",
                                       "connection forbidden",
                                       "network unreachable",
                                       "host unreachable",
                                       "connection refused",
                                       "TTL expired",
                                       "command not supported",
                                       "address type not supported"};
  // The table has nine entries, for codes 0 to 8; the test keeps larger codes from reading past
  // it.
  return code < 9 ? kTexts[code] : "unknown error";
}

core::Result<tethra::ConnPtr> socks5::DialContext(const tethra::ContextPtr& ctx, const std::string& network,
                                                  const std::string& address) {
  // Refused before dialing, so an unsupported network costs no connection to the proxy.
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return {nullptr, core::Error::New("proxy: no support for SOCKS5 proxy connections of type " + network)};
  }
  // Taken before the forward dial so that its duration counts against the budget: with 10 seconds
  // allowed and 4 spent on dialing, the exchange gets 6.
  core::SteadyTime start = core::Steady();
  auto [conn, err] = forward_->DialContext(ctx, network_, addr_);
  if (err) return {nullptr, err};
  // The exchange gets what is left of the dial's time; an exhausted budget times out at once.
  core::Duration budget = forward_->DialTimeout();
  if (budget > core::Duration::zero()) {
    core::Duration left = budget - (core::Steady() - start);
    if (left < core::Duration(1)) left = core::Duration(1);
    // Elapsed time comes from the steady clock, which clock changes do not disturb, while the
    // deadline is a point on the clock of core::Now.
    conn->SetDeadline(core::Now() + left);
  }
  if (ctx) conn->WatchCancel(ctx);
  if (core::Error e = Connect(*conn, address)) {
    conn->Close();
    return {nullptr, e};
  }
  // The watch and the deadline belong to the dial alone. Left in place, they could break the
  // connection later, while the caller is using it.
  if (ctx) conn->WatchCancel(nullptr);
  if (budget > core::Duration::zero()) conn->SetDeadline(core::Time{});
  return {conn, {}};
}

// Checks the port before sending anything, then runs the exchange. It leaves the connection open
// on failure; DialContext closes it.
core::Error socks5::Connect(tethra::Conn& conn, const std::string& address) {
  auto split = tethra::SplitHostPort(address);
  if (split.err) return split.err;
  auto [port, perr] = core::ParseInt(split.port, 10, 64);
  if (perr) return core::Error::New("proxy: failed to parse port number: " + split.port);
  // The upper limit also guarantees that the port fits the two bytes sent for it.
  if (port < 1 || port > 0xffff) return core::Error::New("proxy: port number out of range: " + split.port);

  // Only a user name of 1 to 255 bytes with a password of at most 255 bytes can be sent.
  bool canAuth = !user_.empty() && user_.size() <= 255 && password_.size() <= 255;
  // The greeting lists the methods offered, after their count: 5, 2, 0, 2 with credentials, or 5,
  // 1, 0 without.
  std::vector<uint8_t> buf = {kVersion};
  if (canAuth) {
    buf.insert(buf.end(), {2, kNoAuth, kUserPass});
  } else {
    buf.insert(buf.end(), {1, kNoAuth});
  }
  if (auto w = conn.Write(buf.data(), buf.size()); w.err) {
    return Fail("proxy: failed to write greeting to SOCKS5 proxy at " + addr_, w.err);
  }
  // Sized for the longest fixed part, the four bytes that open the connect reply; the earlier
  // replies use only the first two.
  uint8_t reply[4];
  if (core::Error e = tethra::ReadFull(conn, reply, 2)) {
    return Fail("proxy: failed to read greeting from SOCKS5 proxy at " + addr_, e);
  }
  if (reply[0] != kVersion) {
    return core::Errorf("proxy: SOCKS5 proxy at %s has unexpected version %d", addr_, static_cast<int>(reply[0]));
  }
  // A proxy that picks user name and password although they were not offered gets no truncated
  // request: there is nothing it would accept.
  if (reply[1] == kNoAcceptable || (reply[1] == kUserPass && !canAuth)) {
    return core::Error::New("proxy: SOCKS5 proxy at " + addr_ + " requires authentication");
  }
  if (reply[1] == kUserPass) {
    // The leading 1 is the version of this sub-exchange, not of SOCKS. Each text follows its
    // length in one byte, which canAuth has made sure is enough: "bob" and "pw" give 1, 3, "bob",
    // 2, "pw".
    buf = {1, static_cast<uint8_t>(user_.size())};
    buf.insert(buf.end(), user_.begin(), user_.end());
    buf.push_back(static_cast<uint8_t>(password_.size()));
    buf.insert(buf.end(), password_.begin(), password_.end());
    if (auto w = conn.Write(buf.data(), buf.size()); w.err) {
      return Fail("proxy: failed to write authentication request to SOCKS5 proxy at " + addr_, w.err);
    }
    if (core::Error e = tethra::ReadFull(conn, reply, 2)) {
      return Fail("proxy: failed to read authentication reply from SOCKS5 proxy at " + addr_, e);
    }
    // Zero is the only status that means success.
    if (reply[1] != 0) return core::Error::New("proxy: SOCKS5 proxy at " + addr_ + " rejected username/password");
  }

  buf = {kVersion, kConnect, 0};
  // A literal address is sent as raw bytes, and an IPv4-mapped one as plain IPv4. Anything else
  // goes as text for the proxy to resolve, so no name lookup happens here.
  tethra::IP ip = tethra::ParseIP(split.host);
  if (ip.is4()) {
    buf.push_back(kTypeIPv4);
    buf.insert(buf.end(), ip.data(), ip.data() + 4);
  } else if (ip.valid()) {
    buf.push_back(kTypeIPv6);
    buf.insert(buf.end(), ip.data(), ip.data() + 16);
  } else {
    // The name's length travels in a single byte, and a larger size would be cut by the cast
    // below.
    if (split.host.size() > 255) return core::Error::New("proxy: destination hostname too long: " + split.host);
    buf.push_back(kTypeDomain);
    buf.push_back(static_cast<uint8_t>(split.host.size()));
    buf.insert(buf.end(), split.host.begin(), split.host.end());
  }
  // High byte first, as the protocol requires: port 443 is sent as 1 and 187.
  buf.push_back(static_cast<uint8_t>(port >> 8));
  buf.push_back(static_cast<uint8_t>(port));
  if (auto w = conn.Write(buf.data(), buf.size()); w.err) {
    return Fail("proxy: failed to write connect request to SOCKS5 proxy at " + addr_, w.err);
  }
  if (core::Error e = tethra::ReadFull(conn, reply, 4)) {
    return Fail("proxy: failed to read connect reply from SOCKS5 proxy at " + addr_, e);
  }
  // Empty text means success, so ReplyText must stay empty for code 0 and for no other code.
  std::string failure = ReplyText(reply[1]);
  if (!failure.empty()) return core::Error::New("proxy: SOCKS5 proxy at " + addr_ + " failed to connect: " + failure);

  // The reply ends with an address and port that are not used here, but they must be read, or the
  // caller would receive them as its first data.
  size_t bound = 0;
  switch (reply[3]) {
    case kTypeIPv4:
      bound = 4;
      break;
    case kTypeIPv6:
      bound = 16;
      break;
    case kTypeDomain: {
      uint8_t len;
      if (core::Error e = tethra::ReadFull(conn, &len, 1)) {
        return Fail("proxy: failed to read domain length from SOCKS5 proxy at " + addr_, e);
      }
      // A length of 0 is accepted, and the read of the address is then skipped.
      bound = len;
      break;
    }
    default:
      return core::Errorf("proxy: got unknown address type %d from SOCKS5 proxy at %s", static_cast<int>(reply[3]), addr_);
  }
  // Holds the longest address that a one-byte length can announce, so bound always fits.
  uint8_t skip[255];
  if (bound > 0) {
    if (core::Error e = tethra::ReadFull(conn, skip, bound)) {
      return Fail("proxy: failed to read address from SOCKS5 proxy at " + addr_, e);
    }
  }
  // The two port bytes follow every address type and are the last of the reply.
  if (core::Error e = tethra::ReadFull(conn, skip, 2)) {
    return Fail("proxy: failed to read port from SOCKS5 proxy at " + addr_, e);
  }
  return {};
}

}  // namespace ks::proxy
