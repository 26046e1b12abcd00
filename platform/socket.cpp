#include "platform/socket.h"

namespace plat {

const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}
const Error& ErrTimeout() {
  static const Error e = Error::New("i/o timeout");
  return e;
}
const Error& ErrConnectionReset() {
  static const Error e = Error::New("connection reset by peer");
  return e;
}
const Error& ErrBrokenPipe() {
  static const Error e = Error::New("broken pipe");
  return e;
}
const Error& ErrConnectionAborted() {
  static const Error e = Error::New("software caused connection abort");
  return e;
}
const Error& ErrNetClosed() {
  static const Error e = Error::New("use of closed network connection");
  return e;
}

bool isPeerClosed(const Error& err) {
  return err.is(ErrEOF()) || err.is(ErrConnectionReset()) || err.is(ErrBrokenPipe()) ||
         err.is(ErrConnectionAborted());
}
bool isTimeout(const Error& err) { return err.is(ErrTimeout()); }

}  // namespace plat
