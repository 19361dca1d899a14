// What a call of the platform that can fail returns: a Status, or a Result that carries a value
// beside it. The error is a Win32 error number on both backends (kErrSuccess when the call
// succeeded), so that a trace prints what a Windows operator expects. Neither converts to bool:
// a caller says Ok() or Failed(), and reads Error() for the number.
#pragma once

#include <cstdint>
#include <utility>

namespace velm {

using WinError = uint32_t;
constexpr WinError kErrSuccess = 0;

class [[nodiscard]] Status {
 public:
  constexpr Status() = default;
  constexpr explicit Status(WinError dwError) : m_dwError(dwError) {}

  constexpr bool Ok() const { return m_dwError == kErrSuccess; }
  constexpr bool Failed() const { return m_dwError != kErrSuccess; }
  constexpr WinError Error() const { return m_dwError; }

  friend constexpr bool operator==(const Status&, const Status&) = default;

 private:
  WinError m_dwError = kErrSuccess;
};

// The value of a call and its outcome. A failed call's value is T's empty value (nullptr, 0, an
// empty text) unless the call says what it leaves there.
template <typename T>
class [[nodiscard]] Result {
 public:
  // Success with this value.
  Result(T value) : m_value(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // Failure (or success, for Status()) with T's empty value.
  Result(Status status) : m_value(), m_status(status) {}  // NOLINT(google-explicit-constructor)
  Result(T value, Status status) : m_value(std::move(value)), m_status(status) {}

  bool Ok() const { return m_status.Ok(); }
  bool Failed() const { return m_status.Failed(); }
  WinError Error() const { return m_status.Error(); }
  Status GetStatus() const { return m_status; }

  T& Value() & { return m_value; }
  const T& Value() const& { return m_value; }
  // Moves the value out, for a result held in a temporary or given up by its holder.
  T Take() { return std::move(m_value); }

 private:
  T m_value;
  Status m_status;
};

}  // namespace velm
