// Values across the generic SQL layer: the layer's own value type and the
// driver's mapping of its host values, typed values, batches and scan
// types onto it.
#include "corvantasql/value/sql_values.h"

#include <gtest/gtest.h>

#include "platform/format.h"
#include "platform/sql_value.h"

using namespace corvantasql;
using plat::SqlKind;
using plat::SqlValue;

// Each row pairs one constructor with its kind, type name and %v text. The casts pick the kind:
// int8_t(-8) gives Int8, int64_t(-64) gives Int64.
TEST(SqlValue, KindsAndTexts) {
  struct Case {
    SqlValue v;
    SqlKind kind;
    const char* pszType;
    const char* pszText;
  };
  const Case aCases[] = {
      {SqlValue(), SqlKind::Null, "null", "<nil>"},
      {SqlValue(true), SqlKind::Bool, "bool", "true"},
      {SqlValue(int8_t(-8)), SqlKind::Int8, "int8", "-8"},
      {SqlValue(int16_t(16)), SqlKind::Int16, "int16", "16"},
      {SqlValue(int32_t(32)), SqlKind::Int32, "int32", "32"},
      {SqlValue(int64_t(-64)), SqlKind::Int64, "int64", "-64"},
      {SqlValue(uint64_t(64)), SqlKind::Uint64, "uint64", "64"},
      {SqlValue(1.5), SqlKind::Float64, "float64", "1.5"},
      {SqlValue(std::string("abc")), SqlKind::Text, "string", "abc"},
      {SqlValue(plat::Bytes{1, 2}), SqlKind::Bytes, "bytes", "[1 2]"},
      {SqlValue(plat::SqlTime{86400, 5, -3600}), SqlKind::Time, "time", "86400.000000005-3600"},
      {SqlValue(plat::SqlOpaque::of("Widget", 3)), SqlKind::Opaque, "Widget", "<Widget>"},
  };
  // Two texts need care. The time's second field is padded to nine digits and the third keeps its
  // sign, so {86400, 5, -3600} prints as 86400.000000005-3600. An opaque value prints its type
  // name only, so the boxed 3 does not show.
  for (const Case& c : aCases) {
    EXPECT_EQ(c.v.kind(), c.kind) << c.pszType;
    EXPECT_EQ(plat::sqlTypeName(c.v), c.pszType);
    EXPECT_EQ(plat::Sprintf("%v", c.v), c.pszText);
  }
  // Text literals are texts, not booleans.
  EXPECT_EQ(SqlValue("x").kind(), SqlKind::Text);
}

// Opaque values compare by the box they point to, not by what is in it: a copy shares the box,
// while a second call of of() makes a new one.
TEST(SqlValue, OpaqueValuesAreSharedAndTyped) {
  SqlValue a = plat::SqlOpaque::of("Widget", std::string("w"));
  SqlValue b = a;
  SqlValue c = plat::SqlOpaque::of("Widget", std::string("w"));
  EXPECT_EQ(a, b);  // one box
  EXPECT_NE(a, c);  // equal contents, another box
  // Checked first because the next comparison would also hold for two null pointers.
  ASSERT_NE(a.opaque<std::string>(), nullptr);
  EXPECT_EQ(a.opaque<std::string>(), b.opaque<std::string>());
  // The typed access gives null, not a conversion, both for a box of another type and for a value
  // that is not opaque.
  EXPECT_EQ(a.opaque<int>(), nullptr);
  EXPECT_EQ(SqlValue(int64_t(1)).opaque<std::string>(), nullptr);
}

TEST(SqlValues, HostValuesMapOneToOne) {
  const std::vector<HostValue> aValues = {
      HostValue(),           HostValue(true),
      HostValue(int8_t(1)),  HostValue(int16_t(2)),
      HostValue(int32_t(3)), HostValue(int64_t(4)),
      HostValue(uint64_t(5)), HostValue(6.5),
      HostValue(std::string("t")), HostValue(plat::Bytes{7}),
      HostValue(HostTime{10, 20, 30}),
  };
  for (const HostValue& h : aValues) {
    SqlValue v = toSqlValue(h);
    // Holds only while SqlKind's enumerators and HostValue's alternatives stand in the same order;
    // adding one to a single side shifts the numbers after it and fails here.
    EXPECT_EQ(size_t(v.kind()), h.index()) << hostKindName(h);
    auto [back, err] = fromSqlValue(v);
    ASSERT_TRUE(err.ok());
    // The round trip compares the alternative alone; contents are checked below for a time and a
    // text.
    EXPECT_EQ(back.index(), h.index());
  }
  EXPECT_EQ(toSqlValue(HostValue(HostTime{10, 20, 30})), SqlValue(plat::SqlTime{10, 20, 30}));
  EXPECT_EQ(fromSqlValue(SqlValue(plat::SqlTime{1, 2, 3})).value.as<HostTime>(), (HostTime{1, 2, 3}));
  EXPECT_EQ(toSqlValue(HostValue(std::string("t"))), SqlValue(std::string("t")));
}

// A typed value has no SqlKind of its own. It goes into an opaque box named "CorvantaValue", and
// fromSqlValue unpacks it into a HostValue again.
TEST(SqlValues, TypedValuesTravelAsOpaqueCorvantaValues) {
  SqlValue v = toSqlValue(HostValue(NewCorvantaValueInteger(42)));
  EXPECT_EQ(plat::sqlTypeName(v), "CorvantaValue");
  const CorvantaValue* p = v.opaque<CorvantaValue>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->CookedDataType(), TYPE_INTEGER);
  auto [back, err] = fromSqlValue(v);
  ASSERT_TRUE(err.ok());
  ASSERT_TRUE(back.is<CorvantaValue>());
  EXPECT_EQ(back.as<CorvantaValue>().String(), "42");

  // An opaque box of a foreign type is refused, and the error names the type by the box's own
  // name.
  auto [none, errOther] = fromSqlValue(plat::SqlOpaque::of("Widget", 1));
  EXPECT_EQ(errOther.text(), "a value of type Widget has no host form");
}

// A whole batch fits into one argument by boxing its rows under the type name "rows"; batchRows
// gets them back, with null meaning "not a batch".
TEST(SqlValues, BatchesTravelAsOneOpaqueArgument) {
  SqlValue batch = batchArgument({{HostValue(int32_t(1))}, {HostValue(int32_t(2))}});
  EXPECT_EQ(plat::sqlTypeName(batch), "rows");
  const HostRows* p = batchRows(batch);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->size(), 2u);
  EXPECT_EQ((*p)[1][0].as<int32_t>(), 2);
  EXPECT_EQ(batchRows(SqlValue(int64_t(1))), nullptr);
  // A typed value is opaque as well, so being opaque is not enough to count as a batch.
  EXPECT_EQ(batchRows(toSqlValue(HostValue(NewCorvantaValueInteger(1)))), nullptr);
  // A batch is no single host value, so this conversion fails; toBoundValues is the way that
  // accepts one.
  EXPECT_FALSE(fromSqlValue(batch).err.ok());
}

TEST(SqlValues, ScanTypesMapBothWays) {
  for (HostType t : {T_byteSlice, T_float64, T_int8, T_int16, T_int32, T_int64, T_string, T_CorvantaValue}) {
    EXPECT_EQ(hostTypeOf(toSqlScanType(t)), t) << hostTypeName(t);
  }
  // The kind alone cannot tell opaque types apart, so the scan type carries the type name too, and
  // the way back depends on it.
  EXPECT_EQ(toSqlScanType(T_CorvantaValue), (plat::SqlScanType{SqlKind::Opaque, "CorvantaValue"}));
  EXPECT_EQ(toSqlScanType(T_int16).kind, SqlKind::Int16);
  // Scan types without a host type give an empty optional: the default one, an opaque one of
  // unknown name, and Bool, although values of kind Bool exist.
  EXPECT_FALSE(hostTypeOf(plat::SqlScanType{}).has_value());
  EXPECT_FALSE(hostTypeOf(plat::SqlScanType{SqlKind::Opaque, "Widget"}).has_value());
  EXPECT_FALSE(hostTypeOf(plat::SqlScanType{SqlKind::Bool, ""}).has_value());
}

// Assigning a value, by copy or by move, gives what the plain variant's own
// assignment gives, for every pair of kinds: the same kind (another value
// of it) and every other kind.
TEST(SqlValue, AssignmentBetweenAnyTwoKindsGivesTheSource) {
  const plat::SqlOpaque box1 = plat::SqlOpaque::of("Widget", 1);
  const plat::SqlOpaque box2 = plat::SqlOpaque::of("Widget", 2);
  // Two values of each kind.
  const std::vector<std::pair<SqlValue, SqlValue>> aKinds = {
      {SqlValue(), SqlValue()},
      {SqlValue(true), SqlValue(false)},
      {SqlValue(int8_t(-8)), SqlValue(int8_t(7))},
      {SqlValue(int16_t(16)), SqlValue(int16_t(-300))},
      {SqlValue(int32_t(32)), SqlValue(int32_t(-70000))},
      {SqlValue(int64_t(-64)), SqlValue(int64_t(1) << 40)},
      {SqlValue(uint64_t(64)), SqlValue(~uint64_t(0))},
      {SqlValue(1.5), SqlValue(-0.25)},
      {SqlValue(std::string("abc")), SqlValue(std::string(40, 'x'))},
      {SqlValue(plat::Bytes{1, 2}), SqlValue(plat::Bytes(50, 9))},
      {SqlValue(plat::SqlTime{86400, 5, -3600}), SqlValue(plat::SqlTime{-1, 999999999, 3600})},
      {SqlValue(box1), SqlValue(box2)},
  };
  // Both values of the 12 kinds in one list of 24, so the loops below run 24 x 24 = 576
  // assignments, including those between equal values.
  std::vector<SqlValue> aAll;
  for (const auto& [a, b] : aKinds) {
    aAll.push_back(a);
    aAll.push_back(b);
  }
  for (size_t iTo = 0; iTo < aAll.size(); ++iTo) {
    for (size_t iFrom = 0; iFrom < aAll.size(); ++iFrom) {
      const SqlValue& from = aAll[iFrom];
      // The reference result comes from the base variant's own assignment; the casts to the base
      // keep SqlValue's assignment and comparison out of it.
      plat::SqlValueVariant expected = aAll[iTo];
      expected = static_cast<const plat::SqlValueVariant&>(from);

      SqlValue copied = aAll[iTo];
      copied = from;
      EXPECT_EQ(static_cast<const plat::SqlValueVariant&>(copied), expected) << iTo << " <- " << iFrom;
      EXPECT_EQ(copied.kind(), from.kind());

      SqlValue moved = aAll[iTo];
      // Moving needs a source of its own: aAll's entries are used again by later pairs and must
      // stay whole.
      SqlValue source = from;
      moved = std::move(source);
      EXPECT_EQ(static_cast<const plat::SqlValueVariant&>(moved), expected) << iTo << " <- " << iFrom << " moved";
    }
  }
  // A value assigned to itself stays as it was.
  for (const SqlValue& v : aAll) {
    SqlValue same = v;
    // Through the reference both sides are one object, so an assignment that cleared its target
    // before reading the source would lose the value.
    SqlValue& alias = same;
    same = alias;
    EXPECT_EQ(same, v);
  }
}

// A text or bytes value assigned over one of the same kind keeps the
// target's buffer when it is large enough (a row scanned into the same
// values row after row allocates nothing), and a move hands the source's
// buffer over.
TEST(SqlValue, SameKindAssignmentKeepsOrTakesTheBuffer) {
  // The lengths matter: 100 and 30 characters are both too long for a string's inline storage in
  // the usual libraries, so data() points to a heap buffer, and its capacity of at least 100 holds
  // the 30.
  SqlValue text = std::string(100, 'a');
  const char* pText = text.as<std::string>().data();
  const SqlValue shorter = std::string(30, 'c');
  // The source is const, so this is a copy. Destroying the old string and building a new one would
  // give the right text but could change the address checked below.
  text = shorter;
  EXPECT_EQ(text.as<std::string>(), std::string(30, 'c'));
  EXPECT_EQ(text.as<std::string>().data(), pText);
  SqlValue moved = std::string(80, 'd');
  const char* pMoved = moved.as<std::string>().data();
  SqlValue target = std::string(20, 'e');
  // The target ends up with the 80-character buffer itself. A text short enough for inline storage
  // could not show this, since its characters are copied even by a move.
  target = std::move(moved);
  EXPECT_EQ(target.as<std::string>().data(), pMoved);

  SqlValue bytes = plat::Bytes(100, 1);
  const uint8_t* pBytes = bytes.as<plat::Bytes>().data();
  const SqlValue fewer = plat::Bytes(10, 2);
  bytes = fewer;
  EXPECT_EQ(bytes.as<plat::Bytes>(), plat::Bytes(10, 2));
  EXPECT_EQ(bytes.as<plat::Bytes>().data(), pBytes);

  // The copy assigned in place is the target's own: the source stays.
  std::get<std::string>(text)[0] = 'z';
  EXPECT_EQ(shorter.as<std::string>(), std::string(30, 'c'));
}

TEST(SqlValue, TheLastHolderTakesTheBoxedValueWithoutACopy) {
  plat::SqlOpaque shared = plat::SqlOpaque::of("ints", std::vector<int>{1, 2, 3});
  plat::SqlOpaque other = shared;
  // Two holders share the box here, so take() must copy: moving the vector out would empty it for
  // the other holder.
  auto copied = shared.take<std::vector<int>>();
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(*copied, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(*other.get<std::vector<int>>(), (std::vector<int>{1, 2, 3}));  // still whole for the other holder

  // Dropping this reference leaves `other` as the only holder, which is what lets the next take()
  // move the contents.
  shared = plat::SqlOpaque();
  const int* pData = other.get<std::vector<int>>()->data();
  auto moved = other.take<std::vector<int>>();
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->data(), pData);  // the very buffer
  EXPECT_FALSE(other.take<std::string>().has_value());
}

// What the request path receives: the layer's arguments as bound values.
TEST(SqlValues, ArgumentsBecomeBoundValues) {
  HostRows aBatch = {{HostValue(int32_t(1))}, {HostValue(int32_t(2))}};
  // The address is noted before the batch is moved away. Moving the outer vector leaves each row's
  // buffer where it is, so the same address at the end proves that no step copied the rows.
  const HostValue* pFirstRow = aBatch[0].data();
  std::vector<plat::NamedValue> aArgs = {
      {"", 1, batchArgument(std::move(aBatch))},
      {"", 2, toSqlValue(HostValue(NewCorvantaValueInteger(5)))},
      {"p", 3, SqlValue(plat::SqlTime{1, 2, 3})},
      {"", 4, plat::SqlOpaque::of("NullString", NullString{"s", true})},
      {"", 5, SqlValue()},
  };
  // The batch's rows are moved out of aArgs, so the arguments are not to be read for them after
  // this call.
  auto [aBound, err] = toBoundValues(aArgs);
  ASSERT_TRUE(err.ok()) << err.text();
  ASSERT_EQ(aBound.size(), 5u);
  ASSERT_TRUE(aBound[0].value.is<BoundBatch>());
  const BoundBatch& batch = std::get<BoundBatch>(aBound[0].value);
  ASSERT_EQ(batch.aRows.size(), 2u);
  EXPECT_EQ(batch.aRows[0].data(), pFirstRow);  // moved in, not copied
  // A typed value is reached through its own accessor, unpacked from its box.
  ASSERT_NE(aBound[1].value.corvantaValue(), nullptr);
  EXPECT_EQ(aBound[1].value.corvantaValue()->String(), "5");
  // Name and ordinal go along with the value unchanged.
  EXPECT_EQ(aBound[2].sName, "p");
  EXPECT_EQ(aBound[2].nOrdinal, 3);
  EXPECT_EQ(std::get<HostValue>(aBound[2].value).as<HostTime>(), (HostTime{1, 2, 3}));
  // NullString is bound as a type of its own, not turned into a HostValue; a plain null, below, is
  // a HostValue that is null.
  ASSERT_TRUE(aBound[3].value.is<NullString>());
  EXPECT_EQ(std::get<NullString>(aBound[3].value).String, "s");
  EXPECT_TRUE(std::get<HostValue>(aBound[4].value).isNull());

  // The bool binds and the Widget does not: one argument that cannot be bound fails the whole
  // call, and the error gives its number and type name.
  std::vector<plat::NamedValue> aBad = {{"", 1, SqlValue(true)}, {"", 2, plat::SqlOpaque::of("Widget", 1)}};
  EXPECT_EQ(toBoundValues(aBad).err.text(), "argument 2 of type Widget cannot be bound");
}
