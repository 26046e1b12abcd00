/*
 * Keeps the process-wide table of drivers by name, the end-of-data value and the default argument
 * check. Registration locks the table exclusively; look-ups and listings share the lock and return
 * copies that outlive it.
 */
#include "platform/sql_driver.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "platform/format.h"

namespace plat {

const Error& ErrEndOfData() {
  // Never freed, so the reference stays valid even while static objects are destroyed.
  static const Error* s_pErr = new Error(Error::New("end of data"));
  return *s_pErr;
}

Error SqlDriverConn::CheckNamedValue(NamedValue& nv) {
  if (nv.value.is<SqlOpaque>()) {
    return Errorf("unsupported type %v", sqlTypeName(nv.value));
  }
  return Error();
}

namespace {

struct DriverRegistry {
  std::shared_mutex mu;
  // std::less<> lets find take a string_view without building a string; the key order is what
  // sorts SqlDriverNames.
  std::map<std::string, std::shared_ptr<SqlDriver>, std::less<>> map;
};

DriverRegistry& registry() {
  // Never destroyed: drivers may be looked up while the process exits.
  static DriverRegistry* s_p = new DriverRegistry;
  return *s_p;
}

}  // namespace

Error RegisterSqlDriver(std::string sName, std::shared_ptr<SqlDriver> driver) {
  if (sName.empty()) return Error::New("SQL driver registered without a name");
  if (!driver) return Errorf("SQL driver %q registered as null", sName);
  DriverRegistry& r = registry();
  std::unique_lock<std::shared_mutex> lk(r.mu);
  // A duplicate name leaves the first driver in place. sName is copied, not moved, because the
  // error below still prints it.
  auto [it, bInserted] = r.map.try_emplace(sName, std::move(driver));
  if (!bInserted) return Errorf("SQL driver %q is already registered", sName);
  return Error();
}

std::shared_ptr<SqlDriver> SqlDriverByName(std::string_view sName) {
  DriverRegistry& r = registry();
  std::shared_lock<std::shared_mutex> lk(r.mu);
  auto it = r.map.find(sName);
  return it == r.map.end() ? nullptr : it->second;
}

std::vector<std::string> SqlDriverNames() {
  DriverRegistry& r = registry();
  std::shared_lock<std::shared_mutex> lk(r.mu);
  std::vector<std::string> as;
  as.reserve(r.map.size());
  for (const auto& [s, d] : r.map) as.push_back(s);
  return as;
}

}  // namespace plat
