/*
 * Keeps a cancel flag and its callbacks under one mutex. Scopes form a per-thread stack, whose top
 * is innermost. Bind registers a callback on the top scope's context that cancels the request's
 * own, and the scope's destructor removes it.
 */
#include "tethra/context.h"

namespace ks::tethra {

const core::Error ErrCanceled = core::Error::Sentinel("context canceled");

void Context::Cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  if (done_) return;
  done_ = true;
  for (auto& [id, fn] : callbacks_) fn();
  callbacks_.clear();
}

bool Context::Done() const {
  std::lock_guard<std::mutex> lock(mu_);
  return done_;
}

core::Error Context::Err() const { return Done() ? ErrCanceled : core::Error(); }

uint64_t Context::OnCancel(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t id = ++next_;
  // A late registration is run, not stored; its id may still be passed to Remove, which then finds
  // nothing.
  if (done_) {
    fn();
  } else {
    callbacks_.emplace(id, std::move(fn));
  }
  return id;
}

void Context::Remove(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  callbacks_.erase(id);
}

namespace {
thread_local CancelScope* innermost = nullptr;
}  // namespace

CancelScope::CancelScope(ContextPtr ctx) : ctx_(std::move(ctx)), outer_(innermost) { innermost = this; }

CancelScope::~CancelScope() {
  innermost = outer_;
  if (ctx_) {
    for (uint64_t id : links_) ctx_->Remove(id);
  }
}

ContextPtr CancelScope::Current() { return innermost ? innermost->ctx_ : nullptr; }

ContextPtr CancelScope::Bind(ContextPtr ctx) {
  CancelScope* scope = innermost;
  if (!scope || !scope->ctx_) return ctx;
  if (!ctx) return scope->ctx_;
  // Linking a context to itself would make Cancel call itself under its own lock and deadlock.
  if (ctx == scope->ctx_) return ctx;
  // Weak, so the link does not keep a finished request's context alive.
  scope->links_.push_back(scope->ctx_->OnCancel([weak = std::weak_ptr<Context>(ctx)] {
    if (auto c = weak.lock()) c->Cancel();
  }));
  return ctx;
}

}  // namespace ks::tethra
