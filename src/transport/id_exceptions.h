// The transport's exception family.  Every transport failure derives from
// EIdException; an orderly end of a connection is an EIdSilentException,
// which components do not report as an error.
#pragma once

#include <string>

#include "base/exceptions.h"

namespace wpk {

WPK_DECLARE_EXCEPTION(EIdException, EwpkException);
WPK_DECLARE_EXCEPTION(EIdSilentException, EIdException);
WPK_DECLARE_EXCEPTION(EIdConnClosedGracefully, EIdSilentException);

WPK_DECLARE_EXCEPTION(EIdAlreadyConnected, EIdException);
WPK_DECLARE_EXCEPTION(EIdHostRequired, EIdException);
WPK_DECLARE_EXCEPTION(EIdPortRequired, EIdException);
WPK_DECLARE_EXCEPTION(EIdConnectTimeout, EIdException);
// A connect ended on request ("Connect cancelled."): nobody's error.
WPK_DECLARE_EXCEPTION(EIdConnectAborted, EIdSilentException);
WPK_DECLARE_EXCEPTION(EIdReadTimeout, EIdException);
WPK_DECLARE_EXCEPTION(EIdNotConnected, EIdException);
WPK_DECLARE_EXCEPTION(EIdClosedSocket, EIdException);
WPK_DECLARE_EXCEPTION(EIdInterceptCircularLink, EIdException);

WPK_DECLARE_EXCEPTION(EIdSocketHandleError, EIdException);
WPK_DECLARE_EXCEPTION(EIdCouldNotBindSocket, EIdSocketHandleError);
WPK_DECLARE_EXCEPTION(EIdCanNotBindPortInRange, EIdSocketHandleError);
WPK_DECLARE_EXCEPTION(EIdInvalidPortRange, EIdSocketHandleError);
WPK_DECLARE_EXCEPTION(EIdCannotSetIPVersionWhenConnected, EIdSocketHandleError);

// A socket failure with its (Winsock-numbered) error code:
// "Socket Error # %d\r\n%s".
class EIdSocketError : public EIdException {
public:
  EIdSocketError(int aLastError, const std::string& aMessage)
      : EIdException(aMessage), FLastError(aLastError) {}
  // Only the message survives when copied for another thread.
  explicit EIdSocketError(const std::string& aMessage) : EIdException(aMessage) {}
  std::unique_ptr<EwpkException> Clone() const override {
    return std::make_unique<EIdSocketError>(*this);
  }
  int LastError() const { return FLastError; }

private:
  int FLastError = 0;
};

}  // namespace wpk
