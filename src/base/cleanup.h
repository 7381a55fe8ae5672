// Cleanup: runs a function when the scope that holds it ends, on every way out, unless Cancel()
// was called first (for work that is handed on once it has succeeded). Move-only, so one guard
// runs the function at most once; a guard is used by one thread.
#pragma once

#include <type_traits>
#include <utility>

namespace tarnwell {

template <class F>
class [[nodiscard]] Cleanup {
 public:
  explicit Cleanup(F fn) : fn_(std::move(fn)) {}
  Cleanup(Cleanup&& other) noexcept(std::is_nothrow_move_constructible_v<F>)
      : fn_(std::move(other.fn_)), armed_(std::exchange(other.armed_, false)) {}
  Cleanup(const Cleanup&) = delete;
  Cleanup& operator=(const Cleanup&) = delete;
  Cleanup& operator=(Cleanup&&) = delete;
  ~Cleanup() {
    if (armed_) fn_();
  }

  // The function will not run.
  void Cancel() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

template <class F>
[[nodiscard]] Cleanup<std::decay_t<F>> MakeCleanup(F&& fn) {
  return Cleanup<std::decay_t<F>>(std::forward<F>(fn));
}

}  // namespace tarnwell
