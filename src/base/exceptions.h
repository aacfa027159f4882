// Exception family of the library.  Every error we raise derives from
// EwpkException, so callers can catch ours apart from the standard library's.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

namespace wpk {

class EwpkException : public std::runtime_error {
public:
  explicit EwpkException(const std::string& aMessage) : std::runtime_error(aMessage) {}
  // A copy of the same dynamic kind; used where an exception must outlive
  // the handler that caught it (delivery to another thread).
  virtual std::unique_ptr<EwpkException> Clone() const {
    return std::make_unique<EwpkException>(*this);
  }
  std::string Message() const { return what(); }
};

#define WPK_DECLARE_EXCEPTION(Name, Base)                                  \
  class Name : public Base {                                               \
  public:                                                                  \
    using Base::Base;                                                      \
    std::unique_ptr<::wpk::EwpkException> Clone() const override {         \
      return std::make_unique<Name>(*this);                                \
    }                                                                      \
  }

// Reading outside a text or buffer, or a value outside the range a field can hold.
WPK_DECLARE_EXCEPTION(EwpkRangeError, EwpkException);
// A text that does not convert to the asked type (hexadecimal, integer).
WPK_DECLARE_EXCEPTION(EwpkConvertError, EwpkException);
// A list operation refused (duplicates).
WPK_DECLARE_EXCEPTION(EwpkListError, EwpkException);
// File, device or other I/O failures.
WPK_DECLARE_EXCEPTION(EwpkIOError, EwpkException);

}  // namespace wpk
