// The two handlers that the driver gives a port dispatcher: the reply check and
// the line initialisation.
//
// Each is a small copyable value: a pointer to its target object and a plain
// function that calls the bound method. It never allocates and does not own its
// target; the driver object it is bound to must outlive every call. A
// default-constructed (empty) handler does nothing: an empty ReplyCheck answers
// false, an empty LineInit returns at once.
#pragma once

#include <cstdint>

namespace dartline {

class ReplyCheck {
 public:
  using Function = bool (*)(void* target, std::uint8_t line, std::uint8_t* bytes, int highIndex,
                            std::uint8_t& count, std::int32_t extra);

  constexpr ReplyCheck() noexcept = default;
  constexpr ReplyCheck(void* target, Function function) noexcept
      : target_(target), function_(function) {}

  // ReplyCheck::Bind<&T::Method>(object)
  template <auto Method, typename T>
  static ReplyCheck Bind(T& target) noexcept {
    return ReplyCheck(&target,
                      [](void* t, std::uint8_t line, std::uint8_t* bytes, int highIndex,
                         std::uint8_t& count, std::int32_t extra) -> bool {
                        return (static_cast<T*>(t)->*Method)(line, bytes, highIndex, count, extra);
                      });
  }

  explicit operator bool() const noexcept { return function_ != nullptr; }
  void* target() const noexcept { return target_; }

  bool operator()(std::uint8_t line, std::uint8_t* bytes, int highIndex, std::uint8_t& count,
                  std::int32_t extra) const {
    return function_ != nullptr && function_(target_, line, bytes, highIndex, count, extra);
  }

  friend bool operator==(const ReplyCheck&, const ReplyCheck&) = default;

 private:
  void* target_ = nullptr;
  Function function_ = nullptr;
};

class LineInit {
 public:
  using Function = void (*)(void* target, std::uint8_t line);

  constexpr LineInit() noexcept = default;
  constexpr LineInit(void* target, Function function) noexcept
      : target_(target), function_(function) {}

  // LineInit::Bind<&T::Method>(object)
  template <auto Method, typename T>
  static LineInit Bind(T& target) noexcept {
    return LineInit(&target,
                    [](void* t, std::uint8_t line) { (static_cast<T*>(t)->*Method)(line); });
  }

  explicit operator bool() const noexcept { return function_ != nullptr; }
  void* target() const noexcept { return target_; }

  void operator()(std::uint8_t line) const {
    if (function_ != nullptr) function_(target_, line);
  }

  friend bool operator==(const LineInit&, const LineInit&) = default;

 private:
  void* target_ = nullptr;
  Function function_ = nullptr;
};

}  // namespace dartline
