// Typed-parameter conversion: a parameter whose SQL type the request
// declared with {fn corvanta_parameter(n, type)} has its bound host value
// checked against that type and converted into a CorvantaValue of exactly
// that type before the ordinary bind processing sees it.
#pragma once

#include <cstdint>
#include <string>

#include "corvantasql/value/corvanta_value.h"
#include "corvantasql/value/host_value.h"
#include "corvantasql/value/param_typing.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace corvantasql {

class driverContext;

// The largest bound value, in bytes; a CHAR or BYTE declared longer could
// never be sent, so it is refused before any padding is built.
inline constexpr uint64_t kMaxBoundValueBytes = 65535;

// What the conversion needs of the request it runs for.
class TypedParamRequest {
 public:
  virtual ~TypedParamRequest() = default;
  // The session: log mask and error texts.
  virtual const driverContext& connection() const = 0;
  // The request's rows object as its trace lines show it.
  virtual std::string traceText() const = 0;
  // Keeps a large value in the session's deferred-LOB store until the
  // database asks for it; returns its token.
  virtual int32_t registerDeferredLob(plat::Bytes aby) = 0;
};

// Whether the bound value has the kind the declared type needs: none, or
// the driver error naming the 1-based parameter number, the type and the
// value's kind. A 64-bit integer for INTEGER, SMALLINT or BYTEINT must also
// lie within that type's range.
Error validateMappedValue(TypedParamRequest& rows, int64_t nParameter, uint16_t uDeclaredDataType,
                          const HostValue& value);

// The value as a CorvantaValue of the declared type (the typed NULL of the
// type for a null). A text that does not parse gives a value carrying the
// parser's error, which the caller reports as "Parameter %v is an invalid
// value". May set the parameter's server data type (513 and 517 for the
// dataset types, which travel as deferred BLOB and CLOB). Call only with a
// value that validateMappedValue accepted.
CorvantaValue convertMappedValue(TypedParamRequest& rows, const escParamDataTypeMetadata& declared,
                                 uint16_t& uServerDataType, const HostValue& value);

}  // namespace corvantasql
