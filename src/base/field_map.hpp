// The field lines of an HTTP/1.1 message head: names in byte order, each
// with its values in arrival order. Held as one sorted vector rather than a
// tree: a head has a handful of fields, and a vector costs one allocation for
// all of them where a tree costs a node each (and a value list each).
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::base {

// The values of one field name, in arrival order. Nearly every name comes
// once, so a single value is held inline; a second moves them all into a
// vector (contiguous either way, so iterators are plain pointers).
class FieldValues {
 public:
  FieldValues() = default;
  FieldValues(std::initializer_list<std::string> values) {
    for (const auto& v : values) push_back(v);
  }
  FieldValues(const FieldValues&) = default;
  FieldValues& operator=(const FieldValues&) = default;
  // A moved-from list is empty (its count must not outlive its storage).
  FieldValues(FieldValues&& o) noexcept
      : one_(std::move(o.one_)), many_(std::move(o.many_)), n_(std::exchange(o.n_, 0)) {}
  FieldValues& operator=(FieldValues&& o) noexcept {
    one_ = std::move(o.one_);
    many_ = std::move(o.many_);
    n_ = std::exchange(o.n_, 0);
    return *this;
  }

  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const std::string* begin() const { return n_ <= 1 ? &one_ : many_.data(); }
  const std::string* end() const { return begin() + n_; }
  std::string* begin() { return n_ <= 1 ? &one_ : many_.data(); }
  std::string* end() { return begin() + n_; }
  const std::string& front() const { return *begin(); }
  const std::string& operator[](std::size_t i) const { return begin()[i]; }

  void push_back(std::string v);
  template <class... Args>
  void emplace_back(Args&&... args) {
    push_back(std::string(std::forward<Args>(args)...));
  }
  void clear() {
    one_.clear();
    many_.clear();
    n_ = 0;
  }

  friend bool operator==(const FieldValues& a, const FieldValues& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::string one_;                // the value while there is at most one
  std::vector<std::string> many_;  // all of them from the second on
  std::size_t n_ = 0;
};

struct Field {
  std::string name;
  FieldValues values;

  friend bool operator==(const Field&, const Field&) = default;
};

class FieldMap {
 public:
  using iterator = std::vector<Field>::iterator;
  using const_iterator = std::vector<Field>::const_iterator;

  FieldMap() = default;
  // Like a map's: a repeated name keeps its first entry.
  FieldMap(std::initializer_list<Field> fields);

  // One value per entry, in arrival order, names repeating: sorted by name
  // (stable, so each name's values keep their order) and merged, in
  // O(n log n) however many lines a head has.
  static FieldMap fromLines(std::vector<Field> lines);

  iterator find(std::string_view name);
  const_iterator find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != end(); }
  // The values of `name`, which must be present (std::out_of_range if not).
  const FieldValues& at(std::string_view name) const;
  // The values of `name`, an empty entry made for it if it had none.
  FieldValues& operator[](std::string_view name);
  void erase(std::string_view name);
  iterator erase(const_iterator it) { return fields_.erase(it); }
  template <class Pred>
  friend std::size_t erase_if(FieldMap& m, Pred pred) {
    return std::erase_if(m.fields_, pred);
  }
  // Every name of `other` takes its values from there; the others stay.
  void assign(FieldMap other);

  iterator begin() { return fields_.begin(); }
  iterator end() { return fields_.end(); }
  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }
  void clear() { fields_.clear(); }

  friend bool operator==(const FieldMap&, const FieldMap&) = default;

 private:
  std::vector<Field> fields_;  // sorted by name, names unique
};

}  // namespace quorvane::base
