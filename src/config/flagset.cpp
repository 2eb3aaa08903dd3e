#include "config/flagset.h"

#include "core/duration.h"
#include "core/fmt.h"
#include "core/panic.h"
#include "core/strconv.h"

namespace ks::config::detail {
namespace {

// A kind held in a variable of its own type: the text converted by Parse, written by Format.
template <class T, core::Result<T> (*Parse)(std::string_view), std::string (*Format)(T), bool kIsBool = false>
class KindFlag : public FlagValue {
 public:
  explicit KindFlag(T* p) : p_(p) {}
  core::Error Set(const std::string& text) override {
    auto [v, err] = Parse(text);
    if (err) return err;
    *p_ = v;
    return {};
  }
  std::string String() const override { return Format(*p_); }
  bool IsBool() const override { return kIsBool; }

 private:
  T* p_;
};

core::Result<double> ParseFloat64(std::string_view s) { return core::ParseFloat(s); }
std::string FormatFloat64(double v) { return core::FormatFloat(v); }

using BoolFlag = KindFlag<bool, core::ParseBool, core::FormatBool, true>;
using FloatFlag = KindFlag<double, ParseFloat64, FormatFloat64>;
using DurationFlag = KindFlag<core::Duration, core::ParseDuration, core::FormatDuration>;

class IntFlag : public FlagValue {
 public:
  explicit IntFlag(VarPtr v) : v_(v) {}
  core::Error Set(const std::string& text) override {
    auto [n, err] = core::ParseInt(text, 0, v_.bits());
    if (err) return err;
    v_.SetInt(n);
    return {};
  }
  std::string String() const override { return core::FormatInt(v_.GetInt()); }

 private:
  VarPtr v_;
};

class UintFlag : public FlagValue {
 public:
  explicit UintFlag(VarPtr v) : v_(v) {}
  core::Error Set(const std::string& text) override {
    auto [n, err] = core::ParseUint(text, 0, v_.bits());
    if (err) return err;
    v_.SetUint(n);
    return {};
  }
  std::string String() const override { return core::FormatUint(v_.GetUint()); }

 private:
  VarPtr v_;
};

class StringFlag : public FlagValue {
 public:
  explicit StringFlag(std::string* p) : p_(p) {}
  core::Error Set(const std::string& text) override {
    *p_ = text;
    return {};
  }
  std::string String() const override { return *p_; }

 private:
  std::string* p_;
};

class ObjectFlag : public FlagValue {
 public:
  explicit ObjectFlag(Value* v) : v_(v) {}
  core::Error Set(const std::string& text) override { return v_->Set(text); }
  std::string String() const override { return v_->String(); }

 private:
  Value* v_;
};

}  // namespace

std::unique_ptr<FlagValue> MakeFlagValue(const VarPtr& v) {
  if (!v.ptr() && !v.value()) return nullptr;
  switch (v.kind()) {
    case VarPtr::Kind::kBool: return std::make_unique<BoolFlag>(static_cast<bool*>(v.ptr()));
    case VarPtr::Kind::kInt: return std::make_unique<IntFlag>(v);
    case VarPtr::Kind::kUint: return std::make_unique<UintFlag>(v);
    case VarPtr::Kind::kFloat: return std::make_unique<FloatFlag>(static_cast<double*>(v.ptr()));
    case VarPtr::Kind::kString: return std::make_unique<StringFlag>(static_cast<std::string*>(v.ptr()));
    case VarPtr::Kind::kDuration: return std::make_unique<DurationFlag>(static_cast<core::Duration*>(v.ptr()));
    case VarPtr::Kind::kValue: return std::make_unique<ObjectFlag>(v.value());
    case VarPtr::Kind::kUnsupported: break;
  }
  return nullptr;
}

void FlagSet::Var(std::unique_ptr<FlagValue> value, const std::string& name, const std::string& usage) {
  if (formal_.contains(name)) core::ThrowPanic(core::Sprintf("%s flag redefined: %s", name_, name));
  std::string def = value->String();
  formal_.emplace(name, Flag{name, usage, std::move(value), std::move(def)});
}

const Flag* FlagSet::Lookup(const std::string& name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

core::Error FlagSet::Set(const std::string& name, const std::string& text) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return core::Errorf("no such flag -%v", name);
  if (auto err = it->second.value->Set(text)) return err;
  actual_.insert(name);
  return {};
}

core::Error FlagSet::Parse(const std::vector<std::string>& args) {
  size_t next = 0;
  for (;;) {
    auto [more, err] = parseOne(args, next);
    if (err) return err;
    if (!more) return {};
  }
}

core::Result<bool> FlagSet::parseOne(const std::vector<std::string>& args, size_t& next) {
  if (next >= args.size()) return {false, {}};
  const std::string& s = args[next];
  if (s.size() < 2 || s[0] != '-') return {false, {}};
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the options
      ++next;
      return {false, {}};
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') return {false, core::Errorf("bad flag syntax: %s", s)};
  ++next;

  bool hasValue = false;
  std::string value;
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }

  auto it = formal_.find(name);
  if (it == formal_.end()) return {false, core::Errorf("flag provided but not defined: -%s", name)};
  FlagValue& flag = *it->second.value;
  if (flag.IsBool()) {
    if (auto err = flag.Set(hasValue ? value : "true")) {
      return {false, core::Errorf("invalid boolean value %q for -%s: %v", value, name, err)};
    }
  } else {
    if (!hasValue && next < args.size()) {
      value = args[next++];
      hasValue = true;
    }
    if (!hasValue) return {false, core::Errorf("flag needs an argument: -%s", name)};
    if (auto err = flag.Set(value)) {
      return {false, core::Errorf("invalid value %q for flag -%s: %v", value, name, err)};
    }
  }
  actual_.insert(name);
  return {true, {}};
}

}  // namespace ks::config::detail
