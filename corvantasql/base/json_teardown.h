// A JSON document taken apart without allocating. The JSON library's
// destructor moves the members of an array or object into a vector it
// allocates before freeing them; when that allocation fails, std::bad_alloc
// leaves a destructor and ends the process (std::terminate). A document
// emptied first, innermost containers first, gives that vector nothing to
// hold: an empty vector allocates nothing.
#pragma once

namespace corvantasql {

// Empties every array and object of j, innermost first; j keeps its type.
// The recursion goes as deep as the document: a document read from a text
// is at most kMaxJSONDepth levels deep (json_text.h).
template <typename J>
void emptyJSON(J& j) noexcept {
  if (j.is_array()) {
    auto& a = j.template get_ref<typename J::array_t&>();
    for (J& e : a) emptyJSON(e);
    a.clear();
  } else if (j.is_object()) {
    auto& o = j.template get_ref<typename J::object_t&>();
    for (auto& member : o) emptyJSON(member.second);
    o.clear();
  }
}

// Empties the document when the scope ends, however it ends, before its
// destructor runs (declared after the document, it ends first).
template <typename J>
class jsonEmptiedAtEnd {
 public:
  explicit jsonEmptiedAtEnd(J& j) noexcept : m_j(j) {}
  ~jsonEmptiedAtEnd() { emptyJSON(m_j); }
  jsonEmptiedAtEnd(const jsonEmptiedAtEnd&) = delete;
  jsonEmptiedAtEnd& operator=(const jsonEmptiedAtEnd&) = delete;

 private:
  J& m_j;
};

}  // namespace corvantasql
