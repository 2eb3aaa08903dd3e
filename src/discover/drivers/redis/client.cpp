#include "discover/drivers/redis/client.h"

#include "tethra/dial.h"

namespace ks::discover::redis {

PoolConn::PoolConn(tethra::ConnPtr conn, core::Error dialErr)
    : conn_(std::move(conn)), err_(std::move(dialErr)), reader_([this](char* buf, size_t n) {
        return conn_->Read(buf, n);
      }) {
  // A dial that gave neither a connection nor an error counts as the end of the data.
  if (!conn_ && !err_) err_ = tethra::ErrEOF;
}

PoolConn::~PoolConn() { Close(); }

void PoolConn::Close() {
  if (conn_) conn_->Close();
  conn_.reset();
  if (!err_) err_ = tethra::ErrClosed;
}

core::Result<Reply> PoolConn::Do(const std::vector<std::string>& args) {
  if (err_) return {{}, err_};
  const std::string request = EncodeCommand(args);
  auto wrote = conn_->Write(request.data(), request.size());
  core::Error err = wrote.err;
  if (!err && wrote.value < request.size()) err = tethra::ErrUnexpectedEOF;
  Reply reply;
  if (!err) {
    auto got = reader_.Read();
    err = got.err;
    reply = std::move(got.value);
  }
  if (err) {
    Close();
    err_ = err;
    return {{}, err};
  }
  if (reply.kind == Reply::kError) return {{}, core::Error::New(reply.text)};
  return {std::move(reply), {}};
}

Pool::Pool(std::string address, core::Duration connectTimeout, core::Duration rwTimeout)
    : address_(std::move(address)), connectTimeout_(connectTimeout), rwTimeout_(rwTimeout) {}

std::unique_ptr<PoolConn> Pool::Get() {
  auto [conn, err] = tethra::Dial(nullptr, "tcp", address_, connectTimeout_, rwTimeout_);
  return std::make_unique<PoolConn>(std::move(conn), std::move(err));
}

}  // namespace ks::discover::redis
