// The values that cross the generic SQL layer: bound arguments going to a
// driver and row values coming back from it.
//
// A SqlValue is one of
//   - null (std::monostate),
//   - bool,
//   - a signed integer of 8, 16, 32 or 64 bits, or an unsigned 64-bit one
//     (the widths are kept apart because consumers of rows write them
//     differently),
//   - double,
//   - text (std::string, UTF-8 by convention, not checked),
//   - bytes (plat::Bytes),
//   - SqlTime, a point in time with the zone offset it was given in,
//   - SqlOpaque, a driver's own typed value (or any other record, such as a
//     whole batch of rows) that the layer passes through unchanged.
//
// The layer itself never converts a value: what a caller binds reaches the
// driver's CheckNamedValue and then the driver as it is, and what a driver
// writes into a row reaches the caller as it is.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>

#include "platform/bytes.h"

namespace plat {

// Seconds and nanoseconds since 1970-01-01 00:00:00 UTC, and the offset
// east of UTC of the zone the time was given in.
struct SqlTime {
  int64_t nUnixSeconds = 0;
  int32_t nNanoseconds = 0;
  int32_t nZoneOffsetSeconds = 0;
  friend bool operator==(const SqlTime&, const SqlTime&) = default;
};

// A value of any C++ type, shared by its copies, with a type name for log
// lines. Two opaque values are equal when they share one boxed value. The
// boxed value is read-only while shared; its last holder may take it out
// without a copy (a whole batch of rows, say).
class SqlOpaque {
 public:
  // No value (empty()).
  SqlOpaque() = default;

  template <typename T>
  static SqlOpaque of(std::string sTypeName, T value) {
    return SqlOpaque(std::make_shared<Box<T>>(std::move(sTypeName), std::move(value)));
  }

  // The boxed value when it is a T, else null.
  template <typename T>
  const T* get() const {
    if (!m_p || *m_p->pType != typeid(T)) return nullptr;
    return &static_cast<const Box<T>&>(*m_p).value;
  }
  // The boxed value for a change in place, when it is a T and this is the
  // box's only holder (no copy was handed out), else null. A driver keeps
  // the records of its row slots this way from row to row.
  template <typename T>
  T* getIfUnique() {
    if (!m_p || m_p.use_count() != 1 || *m_p->pType != typeid(T)) return nullptr;
    // Pairs with the release of the last other holder's reference.
    std::atomic_thread_fence(std::memory_order_acquire);
    return &static_cast<Box<T>&>(*m_p).value;
  }
  template <typename T>
  bool holds() const {
    return get<T>() != nullptr;
  }
  // The boxed value when it is a T: moved out when this is the box's only
  // holder (the box keeps a moved-from T), else copied.
  template <typename T>
  std::optional<T> take() {
    if (!m_p || *m_p->pType != typeid(T)) return std::nullopt;
    auto& box = static_cast<Box<T>&>(*m_p);
    if (m_p.use_count() == 1) return std::optional<T>(std::move(box.value));
    return std::optional<T>(box.value);
  }

  const std::string& typeName() const;
  bool empty() const { return m_p == nullptr; }

  friend bool operator==(const SqlOpaque& a, const SqlOpaque& b) { return a.m_p == b.m_p; }

 private:
  struct BoxBase {
    BoxBase(std::string s, const std::type_info* p) : sTypeName(std::move(s)), pType(p) {}
    virtual ~BoxBase() = default;
    std::string sTypeName;
    const std::type_info* pType;
  };
  template <typename T>
  struct Box final : BoxBase {
    Box(std::string s, T v) : BoxBase(std::move(s), &typeid(T)), value(std::move(v)) {}
    T value;
  };
  explicit SqlOpaque(std::shared_ptr<BoxBase> p) : m_p(std::move(p)) {}

  std::shared_ptr<BoxBase> m_p;
};

// The kinds of value, in the order of SqlValue's alternatives, and Any for
// a column whose values may be of any kind.
enum class SqlKind : uint8_t {
  Null,
  Bool,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint64,
  Float64,
  Text,
  Bytes,
  Time,
  Opaque,
  Any,
};

using SqlValueVariant = std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, uint64_t, double,
                                     std::string, Bytes, SqlTime, SqlOpaque>;

class SqlValue : public SqlValueVariant {
 public:
  using SqlValueVariant::SqlValueVariant;
  using SqlValueVariant::operator=;

  SqlValue() = default;
  SqlValue(const SqlValue&) = default;
  SqlValue(SqlValue&&) = default;
  ~SqlValue() = default;
  // A value of the same kind is assigned in place: a text or bytes value
  // keeps its buffer and nothing is allocated once it is large enough. Rows
  // are copied and moved value by value, so this skips the variant's
  // generic dispatch on that path; a value of another kind is replaced as
  // the variant replaces it.
  SqlValue& operator=(const SqlValue& o) {
    if (index() != o.index() || !assignSameKind(*this, o)) SqlValueVariant::operator=(base(o));
    return *this;
  }
  SqlValue& operator=(SqlValue&& o) noexcept(std::is_nothrow_move_assignable_v<SqlValueVariant>) {
    if (index() != o.index() || !assignSameKind(*this, std::move(o))) SqlValueVariant::operator=(std::move(base(o)));
    return *this;
  }

  SqlKind kind() const { return SqlKind(index()); }
  bool isNull() const { return index() == 0; }
  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(*this);
  }
  template <typename T>
  const T& as() const {
    return std::get<T>(*this);
  }
  template <typename T>
  const T* getIf() const {
    return std::get_if<T>(this);
  }
  // The boxed driver value when this is an opaque T, else null.
  template <typename T>
  const T* opaque() const {
    const SqlOpaque* p = std::get_if<SqlOpaque>(this);
    return p ? p->get<T>() : nullptr;
  }

 private:
  static const SqlValueVariant& base(const SqlValue& v) { return v; }
  static SqlValueVariant& base(SqlValue& v) { return v; }
  // Alternative I of `from` assigned to that of `to`; both hold it.
  template <size_t I, typename From>
  static bool assignAlternative(SqlValue& to, From&& from) {
    auto& dest = *std::get_if<I>(&base(to));
    auto& src = *std::get_if<I>(&base(from));
    if constexpr (std::is_rvalue_reference_v<From&&>) {
      dest = std::move(src);
    } else {
      dest = src;
    }
    return true;
  }
  // The same for a kind that owns memory (text, bytes, opaque), out of
  // line: the plain kinds stay a few instructions where they are assigned.
  template <size_t I, typename From>
  [[gnu::noinline]] static bool assignOwning(SqlValue& to, From&& from) {
    return assignAlternative<I>(to, std::forward<From>(from));
  }
  // Assigns when both hold the same alternative; false for a value left
  // without one by an exception (the variant's own assignment deals with it).
  template <typename From>
  [[gnu::always_inline]] static bool assignSameKind(SqlValue& to, From&& from) {
    static_assert(std::variant_size_v<SqlValueVariant> == 12, "every alternative has its case below");
    switch (to.index()) {
      case 0: return true;
      case 1: return assignAlternative<1>(to, std::forward<From>(from));
      case 2: return assignAlternative<2>(to, std::forward<From>(from));
      case 3: return assignAlternative<3>(to, std::forward<From>(from));
      case 4: return assignAlternative<4>(to, std::forward<From>(from));
      case 5: return assignAlternative<5>(to, std::forward<From>(from));
      case 6: return assignAlternative<6>(to, std::forward<From>(from));
      case 7: return assignAlternative<7>(to, std::forward<From>(from));
      case 8: return assignOwning<8>(to, std::forward<From>(from));
      case 9: return assignOwning<9>(to, std::forward<From>(from));
      case 10: return assignAlternative<10>(to, std::forward<From>(from));
      case 11: return assignOwning<11>(to, std::forward<From>(from));
      default: return false;
    }
  }
};

// "null", "bool", "int8", "int16", "int32", "int64", "uint64", "float64",
// "string", "bytes", "time", the opaque value's type name, or "any".
std::string_view sqlKindName(SqlKind k);
std::string_view sqlTypeName(const SqlValue& v);

// %v: the value in its natural form ("<nil>" for null, the opaque value's
// type name in angle brackets).
void formatValue(std::string& out, const SqlValue& v, char verb);

// One bound argument as a driver receives it: its name (empty for a
// positional argument), its position counting from 1, and its value.
struct NamedValue {
  std::string sName;
  int nOrdinal = 0;
  SqlValue value;
};

// One argument as a caller passes it: a value, optionally with a name.
struct SqlArg {
  SqlArg(SqlValue v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  SqlArg(std::string name, SqlValue v) : sName(std::move(name)), value(std::move(v)) {}
  std::string sName;
  SqlValue value;
};

// What a driver says the values of a column are: a kind, and for opaque
// values the type name that the driver's values carry.
struct SqlScanType {
  SqlKind kind = SqlKind::Any;
  std::string sOpaqueName;
  friend bool operator==(const SqlScanType&, const SqlScanType&) = default;
};

}  // namespace plat
