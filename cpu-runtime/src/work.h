// One unit of stream work (a copy, a release, a kernel launch), type-erased
// and move-only so it can own what it needs.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace cpu_runtime::detail {

class Work {
 public:
  virtual ~Work() = default;
  virtual void run() = 0;
};

template <class F>
class FunctionWork final : public Work {
 public:
  explicit FunctionWork(F f) : f_(std::move(f)) {}
  void run() override { f_(); }

 private:
  F f_;
};

template <class F>
std::unique_ptr<Work> make_work(F&& f) {
  return std::make_unique<FunctionWork<std::decay_t<F>>>(std::forward<F>(f));
}

}  // namespace cpu_runtime::detail
