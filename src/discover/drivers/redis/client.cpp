/*
 * Sends Redis commands over probe connections, one reply per command. A pool only holds dial
 * settings; each connection it gives out keeps the first failure and repeats it for later
 * commands.
 */
#include "discover/drivers/redis/client.h"

#include "tethra/conn.h"

namespace ks::discover::redis {

// The reader's source captures this and reads through conn_, so the object must stay at one
// address.
PoolConn::PoolConn(std::unique_ptr<common::ProbeConn> conn, core::Error dialErr, core::Duration replyTimeout)
    : conn_(std::move(conn)), err_(std::move(dialErr)), replyTimeout_(replyTimeout), reader_([this](char* buf, size_t n) {
        return conn_->Read(buf, n);
      }) {
  // A dial that gave neither a connection nor an error counts as the end of the data.
  if (!conn_ && !err_) err_ = tethra::ErrEOF;
}

PoolConn::~PoolConn() { Close(); }

void PoolConn::Close() {
  if (conn_) conn_->Close();
  conn_.reset();
  // Keeps the rule that a missing conn_ comes with an error, on which Do relies before it uses
  // conn_.
  if (!err_) err_ = tethra::ErrClosed;
}

core::Result<Reply> PoolConn::Do(const std::vector<std::string>& args) {
  if (err_) return {{}, err_};
  core::Error err = conn_->Request(EncodeCommand(args), replyTimeout_);
  Reply reply;
  if (!err) {
    auto got = reader_.Read();
    err = got.err;
    reply = std::move(got.value);
  }
  // Close would leave ErrClosed; storing err afterwards makes later commands report the real
  // cause.
  if (err) {
    Close();
    err_ = err;
    return {{}, err};
  }
  // The stream is still in step after an error reply, so the connection stays open.
  if (reply.kind == Reply::kError) return {{}, core::Error::New(reply.text)};
  return {std::move(reply), {}};
}

Pool::Pool(std::string address, core::Duration connectTimeout, core::Duration replyTimeout, common::ProbeBudget budget)
    : address_(std::move(address)), connectTimeout_(connectTimeout), replyTimeout_(replyTimeout), budget_(budget) {}

std::unique_ptr<PoolConn> Pool::Get() {
  auto [conn, err] = common::ProbeConn::Dial(address_, connectTimeout_, budget_);
  return std::make_unique<PoolConn>(std::move(conn), std::move(err), replyTimeout_);
}

}  // namespace ks::discover::redis
