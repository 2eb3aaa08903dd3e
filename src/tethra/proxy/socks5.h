// The SOCKS5 client (RFC 1928, CONNECT only, with user name and password authentication of
// RFC 1929). Dial opens the connection to the proxy with the forward dialer and returns it
// positioned just after the proxy's CONNECT reply; every failure after the proxy connection is
// open closes it, and every error text begins with "proxy: ".
//
// The exchange with the proxy runs within what remains of the forward dialer's dial time-out and
// under the dial's cancellation context, so a proxy that accepts and then stays silent cannot
// hold the caller for ever.
#pragma once

#include <string>

#include "tethra/proxy/dialer.h"

namespace ks::proxy {

class socks5 final : public Dialer {
 public:
  socks5(std::string user, std::string password, std::string network, std::string addr, DialerPtr forward)
      : user_(std::move(user)),
        password_(std::move(password)),
        network_(std::move(network)),
        addr_(std::move(addr)),
        forward_(std::move(forward)) {}

  core::Result<tethra::ConnPtr> DialContext(const tethra::ContextPtr& ctx, const std::string& network,
                                            const std::string& address) override;
  core::Duration DialTimeout() const override { return forward_ ? forward_->DialTimeout() : core::Duration{}; }

  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::string& addr() const { return addr_; }

 private:
  core::Error Connect(tethra::Conn& conn, const std::string& address);

  std::string user_;
  std::string password_;
  std::string network_;
  std::string addr_;
  DialerPtr forward_;
};

// The text for a CONNECT reply code: "" for 0 (success), "unknown error" past 8.
std::string ReplyText(uint8_t code);

}  // namespace ks::proxy
