// A connected byte stream (plain TCP or TLS) as the session holds it.
#pragma once

#include <string>

namespace plat {

class StreamConn {
 public:
  virtual ~StreamConn() = default;
  // The two ends as address texts: "ip:port", an IPv6 address in brackets.
  virtual std::string localAddr() const = 0;
  virtual std::string remoteAddr() const = 0;
};

}  // namespace plat
