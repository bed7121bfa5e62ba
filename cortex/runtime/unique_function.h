/*
 * Type erasure behind a unique_ptr lets one holder type own different callables, including
 * move-only ones. A call goes through the virtual call of the heap-allocated Model to the stored
 * callable.
 */
#pragma once

// A move-only callable holder: completion handlers of asynchronous operations are move-only,
// so std::function cannot keep them while they wait.

#include <memory>
#include <type_traits>
#include <utility>

namespace orvane::cortex::runtime {

template <typename Signature>
class UniqueFunction;

template <typename R, typename... Args>
class UniqueFunction<R(Args...)> {
 public:
  UniqueFunction() = default;

  // The constraint leaves UniqueFunction arguments to the move operations instead of wrapping one
  // holder in another.
  template <typename F,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction>>>
  UniqueFunction(F&& f) : impl_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(f))) {}

  UniqueFunction(UniqueFunction&&) noexcept = default;
  UniqueFunction& operator=(UniqueFunction&&) noexcept = default;

  explicit operator bool() const { return impl_ != nullptr; }

  // The holder must not be empty: a default-constructed or moved-from one has a null impl_.
  R operator()(Args... args) { return impl_->call(std::forward<Args>(args)...); }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual R call(Args... args) = 0;
  };
  template <typename F>
  struct Model final : Concept {
    explicit Model(F&& f) : fn(std::move(f)) {}
    // Instantiated only when an lvalue is wrapped, so move-only callables still compile.
    explicit Model(const F& f) : fn(f) {}
    R call(Args... args) override { return fn(std::forward<Args>(args)...); }
    F fn;
  };

  std::unique_ptr<Concept> impl_;
};

}  // namespace orvane::cortex::runtime
