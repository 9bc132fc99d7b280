// The process environment behind an interface, so that start-up can be tested without touching
// the real one.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace cmd::zyproxy {

class Env {
 public:
  virtual ~Env() = default;
  // The variable's value; the empty text when it is unset.
  virtual std::string Get(std::string_view name) const = 0;
  virtual bool IsSet(std::string_view name) const = 0;
  virtual void Set(std::string_view name, std::string_view value) = 0;
};

// The real environment of the process. Set is only called on the entry's task before other
// tasks start.
class ProcessEnv final : public Env {
 public:
  std::string Get(std::string_view name) const override;
  bool IsSet(std::string_view name) const override;
  void Set(std::string_view name, std::string_view value) override;
};

// An environment held in a map.
class MapEnv final : public Env {
 public:
  MapEnv() = default;
  explicit MapEnv(std::map<std::string, std::string, std::less<>> vars) : vars_(std::move(vars)) {}
  std::string Get(std::string_view name) const override;
  bool IsSet(std::string_view name) const override;
  void Set(std::string_view name, std::string_view value) override;
  const std::map<std::string, std::string, std::less<>>& vars() const { return vars_; }

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

}  // namespace cmd::zyproxy
