/*
 * Turns address texts, whether typed, listed or taken from TCP table rows, into Bindings values.
 * ParseBindings, NewBindings and newSortedBindings all pass through sanitizedBinds, which
 * canonicalises the addresses, and then makeBindings, which fills the private fields. Failure
 * travels as an empty list rather than an error. appendListening only collects raw texts, which
 * the platform code then hands to newSortedBindings.
 */
#include "sys/ps/bindings.h"

#include <algorithm>

#include "core/strings.h"
#include "log/log.h"
#include "tethra/addr.h"

namespace ks::sys::ps {

Bindings makeBindings(std::vector<std::string> bind, std::string ns) {
  Bindings b;
  // The namespace is dropped along with an empty list, so every failed result equals a default
  // Bindings.
  if (bind.empty()) return b;
  b.bind_ = std::move(bind);
  b.namespace_ = std::move(ns);
  return b;
}

namespace {

// The canonical texts of the addresses, or none when any address gives nothing.
std::vector<std::string> sanitizedBinds(const std::vector<std::string>& addresses, bool resolve) {
  std::vector<std::string> out;
  for (const std::string& a : addresses) {
    if (resolve) {
      std::vector<std::string> r = tethra::GetOrResolveBindStr(a);
      if (r.empty()) return {};
      out.insert(out.end(), r.begin(), r.end());
    } else {
      std::string s = tethra::GetBindStr(a);
      if (s.empty()) return {};
      out.push_back(std::move(s));
    }
  }
  if (resolve) std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::string Bindings::GetBinds() const { return core::Join(bind_, ","); }

std::string Bindings::String() const {
  if (bind_.empty()) return "";
  if (namespace_.empty()) return GetBinds();
  return namespace_ + "@(" + GetBinds() + ")";
}

Bindings ParseBindings(const std::string& text, bool resolve) {
  std::string ns;
  std::string addresses = text;
  if (text.find('@') != std::string::npos) {
    std::vector<std::string> parts = core::Split(text, "@(");
    if (parts.size() != 2 || parts[0].empty()) return {};
    if (parts[1].size() < 2 || parts[1].back() != ')') return {};
    ns = parts[0];
    addresses = parts[1].substr(0, parts[1].size() - 1);
  }
  return makeBindings(sanitizedBinds(core::Split(addresses, ","), resolve), ns);
}

Bindings NewBindings(const std::vector<std::string>& addresses, const std::string& ns) {
  return makeBindings(sanitizedBinds(addresses, false), ns);
}

Bindings newSortedBindings(const std::vector<std::string>& addresses, const std::string& ns) {
  return makeBindings(sanitizedBinds(addresses, true), ns);
}

void DisableNamespaces() {}
void EnableNamespaces() {}

void appendListening(std::vector<std::string>& out, const std::vector<TcpRow>& rows, uint32_t pid, Family family,
                     const std::string& name) {
  const std::string& shown = name.empty() ? std::string("?") : name;
  for (const TcpRow& row : rows) {
    // Rows without a usable address are dropped here because one text that fails to parse would
    // empty the whole list in sanitizedBinds.
    if (row.state != kTcpStateListen || row.pid != pid || row.port == 0 || !row.local.valid()) continue;
    std::string text;
    if (family == Family::kIPv4) {
      text = core::Sprintf("%s:%d", row.local.String(), row.port);
      log::Debugf("mane %s pid %d binding %s", shown, pid, text);
    } else {
      text = core::Sprintf("[%s]:%d", row.local.String(), row.port);
      log::Debugf("name %s pid %d binding %s", shown, pid, text);
    }
    out.push_back(std::move(text));
  }
}

bool tableStatus::Note(uint32_t status) {
  std::lock_guard<std::mutex> lock(mu_);
  if (status == 0) {
    last_ = 0;
    return false;
  }
  // Statuses 5, 5, 0, 5 give true, false, false, true: the success in between makes the same
  // failure news again.
  if (status == last_) return false;
  last_ = status;
  return true;
}

}  // namespace ks::sys::ps
