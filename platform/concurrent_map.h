// A small map that any number of threads may read and write at once: for
// process-wide caches such as the record of recent connect failures.
// Every operation is atomic on its own; range() walks a snapshot, so its
// callback may use the map freely (entries stored or deleted meanwhile may
// or may not be seen).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace plat {

template <typename K, typename V, typename Hash = std::hash<K>, typename Eq = std::equal_to<K>>
class ConcurrentMap {
 public:
  // The value stored for the key, if any.
  std::optional<V> load(const K& key) const {
    std::shared_lock<std::shared_mutex> lk(m_mu);
    auto it = m_map.find(key);
    if (it == m_map.end()) return std::nullopt;
    return it->second;
  }

  // Sets the value for the key, replacing any value stored before.
  void store(const K& key, V value) {
    std::unique_lock<std::shared_mutex> lk(m_mu);
    m_map.insert_or_assign(key, std::move(value));
  }

  // Removes the key; true when it was there.
  bool erase(const K& key) {
    std::unique_lock<std::shared_mutex> lk(m_mu);
    return m_map.erase(key) != 0;
  }

  // The value already stored for the key and true, or, when there is none,
  // stores `value` and returns it with false.
  std::pair<V, bool> loadOrStore(const K& key, V value) {
    {
      std::shared_lock<std::shared_mutex> lk(m_mu);
      auto it = m_map.find(key);
      if (it != m_map.end()) return {it->second, true};
    }
    std::unique_lock<std::shared_mutex> lk(m_mu);
    auto [it, bInserted] = m_map.try_emplace(key, std::move(value));
    return {it->second, !bInserted};
  }

  // Calls fn(key, value) for each entry of a snapshot until fn returns false.
  void range(const std::function<bool(const K&, const V&)>& fn) const {
    std::vector<std::pair<K, V>> aSnapshot;
    {
      std::shared_lock<std::shared_mutex> lk(m_mu);
      aSnapshot.assign(m_map.begin(), m_map.end());
    }
    for (const auto& [k, v] : aSnapshot) {
      if (!fn(k, v)) break;
    }
  }

  size_t size() const {
    std::shared_lock<std::shared_mutex> lk(m_mu);
    return m_map.size();
  }

 private:
  mutable std::shared_mutex m_mu;
  std::unordered_map<K, V, Hash, Eq> m_map;
};

}  // namespace plat
