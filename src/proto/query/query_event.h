// The query event: a protocol decoder's account of one statement that a client ran, as the
// decoders hand it to their consumers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/digest/digest.h"
#include "core/duration.h"

namespace ks::query {

// One executed statement. An event is a value: once built it does not change, so any thread may
// read it. Answers a decoder has no source for are empty, zero or false.
class QueryEvent {
 public:
  virtual ~QueryEvent() = default;

  virtual std::string Action() const = 0;  // how the statement was sent ("query", "prepare", ...)
  virtual uint64_t AffectedRows() const = 0;
  virtual std::string ApplicationName() const = 0;
  virtual bool BadIndexFlag() const = 0;
  virtual std::string ConnectionId() const = 0;
  virtual std::string Database() const = 0;
  virtual std::string Digest() const = 0;
  virtual bool DigestIsTruncated() const = 0;
  virtual core::Duration Duration() const = 0;
  virtual std::string Error() const = 0;  // the server's error code, empty on success
  virtual uint64_t ExaminedRows() const = 0;
  virtual bool IsBlacklisted() const = 0;
  virtual bool IsCursorOp() const = 0;
  virtual core::Duration LockTime() const = 0;
  virtual bool NoIndexFlag() const = 0;
  virtual std::string Origin() const = 0;
  virtual uint64_t QueryID() const = 0;
  virtual bool SlowQueryFlag() const = 0;
  virtual std::vector<digest::Tag> Tags() const = 0;
  virtual std::string Text() const = 0;             // the statement text, possibly rebuilt, or empty
  virtual std::string TextEmptyReason() const = 0;  // why Text is empty, when a reason is known
  virtual bool TextIsEmpty() const = 0;
  virtual core::Time Timestamp() const = 0;  // when the request was seen
  virtual std::string User() const = 0;
  virtual std::string Verb() const = 0;
  virtual uint32_t Warnings() const = 0;
};

}  // namespace ks::query
