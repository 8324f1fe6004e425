/*
 * Gives older clang builds a working std::expected made of a bool and a union, where the bool
 * records which union member is alive. Constructors set the flag and build the matching member
 * with placement new. Assignments first run destroy(), which reads the old flag, then store the
 * new flag and build the new member. Defining _GLIBCXX_EXPECTED, the include guard of libstdc++'s
 * own header, turns a later include of <expected> into a no-op, so the two definitions never meet.
 */
#pragma once
// Stand-in for <expected>, force-included only by the fuzzer build: clang 14
// (the packaged libFuzzer toolchain) cannot compile libstdc++ 12's
// <expected>, which needs C++20 conditionally trivial special members. It
// covers what the engine uses: construction from a value or an unexpected,
// the observers, assignment and the void form.
#if defined(__clang__) && __clang_major__ < 16 && !defined(_GLIBCXX_EXPECTED)
#define _GLIBCXX_EXPECTED 1
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

namespace std {

template <class E>
class unexpected {
 public:
  // Excluding unexpected itself keeps this greedy forwarding template from beating the copy and
  // move constructors, for instance on a non-const lvalue.
  template <class G = E,
            enable_if_t<!is_same_v<remove_cvref_t<G>, unexpected> && !is_same_v<remove_cvref_t<G>, in_place_t> &&
                            is_constructible_v<E, G>,
                        int> = 0>
  constexpr explicit unexpected(G&& e) : e_(std::forward<G>(e)) {}
  constexpr const E& error() const& noexcept { return e_; }
  constexpr E& error() & noexcept { return e_; }
  constexpr E&& error() && noexcept { return std::move(e_); }

 private:
  E e_;
};
// The constructor's G says nothing about E, so class template deduction needs this guide. It takes
// its argument by value, so a string literal deduces const char* rather than an array.
template <class E>
unexpected(E) -> unexpected<E>;

struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

namespace expected_detail {
template <class T>
struct is_unexpected : false_type {};
template <class E>
struct is_unexpected<unexpected<E>> : true_type {};
}  // namespace expected_detail

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  // U repeats T so that the condition depends on a template parameter: a T without a default
  // constructor just drops this overload instead of failing to compile.
  template <class U = T, enable_if_t<is_default_constructible_v<U>, int> = 0>
  expected() : has_(true) {
    ::new (&v_) T();
  }
  expected(const expected& o) : has_(o.has_) { construct_from(o); }
  // The source keeps its flag and a moved-from member, which its own destructor still ends.
  expected(expected&& o) noexcept(is_nothrow_move_constructible_v<T>&& is_nothrow_move_constructible_v<E>)
      : has_(o.has_) {
    if (has_)
      ::new (&v_) T(std::move(o.v_));
    else
      ::new (&e_) E(std::move(o.e_));
  }
  // The exclusions leave copies, tags and errors to the other overloads. The test is
  // is_constructible, so explicit constructors of T are reached implicitly too:
  // expected<std::vector<int>, E> r = 3 holds three zeros.
  template <class U = T,
            enable_if_t<!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, unexpect_t> &&
                            !is_same_v<remove_cvref_t<U>, in_place_t> &&
                            !expected_detail::is_unexpected<remove_cvref_t<U>>::value && is_constructible_v<T, U>,
                        int> = 0>
  expected(U&& v) : has_(true) {  // NOLINT: implicit like the standard one
    ::new (&v_) T(std::forward<U>(v));
  }
  template <class G>
  expected(const unexpected<G>& u) : has_(false) {  // NOLINT
    ::new (&e_) E(u.error());
  }
  template <class G>
  expected(unexpected<G>&& u) : has_(false) {  // NOLINT
    ::new (&e_) E(std::move(u.error()));
  }
  template <class... A>
  explicit expected(in_place_t, A&&... a) : has_(true) {
    ::new (&v_) T(std::forward<A>(a)...);
  }
  // The tag picks the error side even where T and E are the same type.
  template <class... A>
  explicit expected(unexpect_t, A&&... a) : has_(false) {
    ::new (&e_) E(std::forward<A>(a)...);
  }
  ~expected() { destroy(); }

  expected& operator=(const expected& o) {
    // On self-assignment, destroy() would end the very member that is about to be copied.
    if (this != &o) {
      destroy();
      // Must follow destroy(), which needs the old flag, and precede construct_from(), which
      // branches on the new one.
      has_ = o.has_;
      construct_from(o);
    }
    return *this;
  }
  expected& operator=(expected&& o) noexcept {
    if (this != &o) {
      destroy();
      has_ = o.has_;
      if (has_)
        ::new (&v_) T(std::move(o.v_));
      else
        ::new (&e_) E(std::move(o.e_));
    }
    return *this;
  }
  template <class U = T, enable_if_t<!is_same_v<remove_cvref_t<U>, expected> &&
                                         !expected_detail::is_unexpected<remove_cvref_t<U>>::value &&
                                         is_constructible_v<T, U>,
                                     int> = 0>
  expected& operator=(U&& v) {
    destroy();
    has_ = true;
    ::new (&v_) T(std::forward<U>(v));
    return *this;
  }
  // Taking u by value gives the error its own storage, so it outlives the destroy() of the old e_.
  template <class G>
  expected& operator=(unexpected<G> u) {
    destroy();
    has_ = false;
    ::new (&e_) E(std::move(u.error()));
    return *this;
  }
  template <class... A>
  T& emplace(A&&... a) {
    destroy();
    has_ = true;
    ::new (&v_) T(std::forward<A>(a)...);
    return v_;
  }

  bool has_value() const noexcept { return has_; }
  explicit operator bool() const noexcept { return has_; }
  // The arrow, star and error() accessors don't test has_; callers must check first.
  T* operator->() noexcept { return &v_; }
  const T* operator->() const noexcept { return &v_; }
  T& operator*() & noexcept { return v_; }
  const T& operator*() const& noexcept { return v_; }
  T&& operator*() && noexcept { return std::move(v_); }
  // Aborts where the standard class throws. The comma expression makes both branches an lvalue of
  // T, so the result binds as a reference and not to a temporary.
  T& value() & { return has_ ? v_ : (std::abort(), v_); }
  const T& value() const& { return has_ ? v_ : (std::abort(), v_); }
  T&& value() && { return has_ ? std::move(v_) : (std::abort(), std::move(v_)); }
  E& error() & noexcept { return e_; }
  const E& error() const& noexcept { return e_; }
  E&& error() && noexcept { return std::move(e_); }
  template <class U>
  T value_or(U&& d) const& {
    return has_ ? v_ : static_cast<T>(std::forward<U>(d));
  }

 private:
  void construct_from(const expected& o) {
    if (has_)
      ::new (&v_) T(o.v_);
    else
      ::new (&e_) E(o.e_);
  }
  // Leaves has_ unchanged, so each caller must build a new member afterwards or be the destructor.
  void destroy() noexcept {
    if (has_)
      v_.~T();
    else
      e_.~E();
  }
  // An anonymous union neither constructs nor destroys its members, hence the placement new and
  // explicit destructor calls.
  union {
    T v_;
    E e_;
  };
  bool has_;
};

// Success has no object to store, so e_ is alive only while has_ is false and the success paths
// touch the flag alone.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  expected() noexcept : has_(true) {}
  expected(const expected& o) : has_(o.has_) {
    if (!has_) ::new (&e_) E(o.e_);
  }
  expected(expected&& o) noexcept : has_(o.has_) {
    if (!has_) ::new (&e_) E(std::move(o.e_));
  }
  template <class G>
  expected(const unexpected<G>& u) : has_(false) {  // NOLINT
    ::new (&e_) E(u.error());
  }
  template <class G>
  expected(unexpected<G>&& u) : has_(false) {  // NOLINT
    ::new (&e_) E(std::move(u.error()));
  }
  explicit expected(in_place_t) noexcept : has_(true) {}
  template <class... A>
  explicit expected(unexpect_t, A&&... a) : has_(false) {
    ::new (&e_) E(std::forward<A>(a)...);
  }
  ~expected() { destroy(); }
  expected& operator=(const expected& o) {
    if (this != &o) {
      destroy();
      has_ = o.has_;
      if (!has_) ::new (&e_) E(o.e_);
    }
    return *this;
  }
  expected& operator=(expected&& o) noexcept {
    if (this != &o) {
      destroy();
      has_ = o.has_;
      if (!has_) ::new (&e_) E(std::move(o.e_));
    }
    return *this;
  }
  template <class G>
  expected& operator=(unexpected<G> u) {
    destroy();
    has_ = false;
    ::new (&e_) E(std::move(u.error()));
    return *this;
  }
  bool has_value() const noexcept { return has_; }
  explicit operator bool() const noexcept { return has_; }
  // Does nothing, but lets generic code dereference a void result.
  void operator*() const noexcept {}
  void value() const {
    if (!has_) std::abort();
  }
  E& error() & noexcept { return e_; }
  const E& error() const& noexcept { return e_; }
  E&& error() && noexcept { return std::move(e_); }

 private:
  void destroy() noexcept {
    if (!has_) e_.~E();
  }
  // Wrapping the single member in a union keeps E from being constructed on success, so E needs no
  // default constructor.
  union {
    E e_;
  };
  bool has_;
};

}  // namespace std
#endif
