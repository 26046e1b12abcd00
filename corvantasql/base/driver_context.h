// What a parser below the session needs of it: the session's log flags, its
// text for log lines, and errors made in the session's text forms. The
// connection provides it; parsers take it so that they need not know the
// session object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvantasql/base/errors.h"
#include "platform/bytes.h"
#include "platform/format.h"

namespace corvantasql {

class driverContext {
 public:
  virtual bool hasTraceLog() const = 0;
  virtual bool hasDebugLog() const = 0;
  virtual bool hasDumpLog() const = 0;
  virtual bool hasTimingLog() const = 0;

  // The text of every TRACE and DEBUG line of the session.
  virtual std::string String() const = 0;

  // Error makers: driver, coded driver, security, database and interrupt
  // errors in the session's text forms.
  template <typename... Args>
  Error makeDriverError(const Error& cause, plat::Literal sFormat, const Args&... args) const {
    return makeDriverErrorMessage(cause, plat::Messagef(sFormat, args...));
  }
  template <typename... Args>
  Error makeDriverErrorCode(const Error& cause, int nCode, plat::Literal sFormat, const Args&... args) const {
    return makeDriverErrorCodeMessage(cause, nCode, plat::Messagef(sFormat, args...));
  }
  // The cause, when given, is what the security library said beside the
  // statuses (its configuration text).
  virtual Error makeSecurityError(std::string_view sFunction, uint32_t uMajStat, uint32_t uMinStat,
                                  const Error& cause = Error()) const = 0;
  // `parcel` is an Error or Failure parcel with its header.
  virtual Error makeChainedDatabaseError(const Error& cause, plat::ByteView parcel) const = 0;
  Error makeDatabaseError(plat::ByteView parcel) const { return makeChainedDatabaseError(Error(), parcel); }
  virtual Error makeInterruptError(const Error& ctxErr, bool bAbortSent) const = 0;

  Error chainErrors(const Error& first, const Error& second) const { return chainErrorsPlain(first, second); }
  // The error's code, set where it was made (plat::Error::code).
  int64_t getErrorCode(const Error& err) const { return err.code(); }

 protected:
  // The message as the templates above made it, its values escaped.
  virtual Error makeDriverErrorMessage(const Error& cause, plat::ErrorText message) const = 0;
  virtual Error makeDriverErrorCodeMessage(const Error& cause, int nCode, plat::ErrorText message) const = 0;

  driverContext() = default;
  driverContext(const driverContext&) = default;
  driverContext& operator=(const driverContext&) = default;
  // Never deleted through this type: the session owns its own lifetime.
  ~driverContext() = default;
};

inline void formatValue(std::string& out, const driverContext& ctx, char) { out += ctx.String(); }

}  // namespace corvantasql
