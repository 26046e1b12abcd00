// Any bytes a host hands over as bound values must decode to rows or to an
// error text, in both byte orders, never a crash, a hang or a read past the
// end. Rows that decode must come back unchanged when the row writer puts
// them into a batch and the batch is read again: the writer and the reader
// agree on every element (a number text that did not parse is written as
// null, which is what its host form is).
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "marvek/value_stream.h"

using namespace corvantasql;

namespace {

bool sameValue(const HostValue& a, const HostValue& b) {
  if (a.is<CorvantaValue>() && !a.as<CorvantaValue>().Valid()) return b.isNull();
  if (a.index() != b.index()) return false;
  if (a.isNull()) return true;
  if (a.is<int32_t>()) return a.as<int32_t>() == b.as<int32_t>();
  if (a.is<int64_t>()) return a.as<int64_t>() == b.as<int64_t>();
  if (a.is<double>()) return std::bit_cast<uint64_t>(a.as<double>()) == std::bit_cast<uint64_t>(b.as<double>());
  if (a.is<std::string>()) return a.as<std::string>() == b.as<std::string>();
  if (a.is<plat::Bytes>()) return a.as<plat::Bytes>() == b.as<plat::Bytes>();
  if (a.is<CorvantaValue>()) {
    const CorvantaValue& x = a.as<CorvantaValue>();
    const CorvantaValue& y = b.as<CorvantaValue>();
    return y.Valid() && x.CookedDataType() == y.CookedDataType() && x.m_abyValue == y.m_abyValue;
  }
  return false;  // the reader makes no other kind
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
  for (bool bLittleEndian : {false, true}) {
    size_t nValues = 0;
    plat::Result<BindRows> r = deserializeBindValues(
        pData, uint64_t(nSize), bLittleEndian,
        [&](size_t, size_t, size_t nOffset, const HostValue&) {
          if (nOffset > nSize) __builtin_trap();
          ++nValues;
        });
    if (r.err) {
      if (!r.value.empty() || r.err.text().empty()) __builtin_trap();
      continue;
    }
    size_t nCounted = 0;
    for (const BindRow& row : r.value) {
      if (row.empty()) __builtin_trap();  // a Z where a row begins ends the stream
      nCounted += row.size();
    }
    if (nCounted != nValues) __builtin_trap();

    plat::Bytes ab;
    for (const BindRow& row : r.value) serializeRow(ab, row.size(), row, nullptr, bLittleEndian);
    serializeTerminator(ab);
    plat::Result<BindRows> back = deserializeBindValues(ab, bLittleEndian);
    if (back.err || back.value.size() != r.value.size()) __builtin_trap();
    for (size_t i = 0; i < r.value.size(); ++i) {
      if (back.value[i].size() != r.value[i].size()) __builtin_trap();
      for (size_t j = 0; j < r.value[i].size(); ++j)
        if (!sameValue(r.value[i][j], back.value[i][j])) __builtin_trap();
    }
  }
  return 0;
}
