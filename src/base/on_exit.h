// Runs an action when the scope ends, also when it ends by an exception.
#pragma once

#include <utility>

namespace wpk {

template <class F>
class TOnExit {
public:
  explicit TOnExit(F aAction) : FAction(std::move(aAction)) {}
  ~TOnExit() { FAction(); }
  TOnExit(const TOnExit&) = delete;
  TOnExit& operator=(const TOnExit&) = delete;

private:
  F FAction;
};

}  // namespace wpk
