/*
 * Keeps fields in one vector sorted by name, each name once, so that lookups are binary searches.
 * Building from lines sorts them and joins the values of equal names, while assign() merges two
 * sorted maps in one pass. Whatever changes the vector must keep both the order and the
 * uniqueness, or find() misses fields.
 */
#include "base/field_map.hpp"

#include <array>
#include <cstdint>

namespace quorvane::base {
namespace {

bool nameLess(const Field& f, std::string_view name) { return f.name < name; }

}  // namespace

// A single value sits in one_, with no vector allocated; the second moves it into many_, ahead of
// the new one, so arrival order holds.
void FieldValues::push_back(std::string v) {
  if (n_ == 0) {
    one_ = std::move(v);
  } else {
    if (n_ == 1) {
      many_.reserve(4);
      many_.push_back(std::move(one_));
      one_ = std::string();
    }
    many_.push_back(std::move(v));
  }
  ++n_;
}

FieldMap::FieldMap(std::initializer_list<Field> fields) {
  for (const Field& f : fields) {
    auto it = std::lower_bound(fields_.begin(), fields_.end(), f.name, nameLess);
    // The first of two fields with the same name wins; unlike in fromLines, their values are not
    // joined.
    if (it == fields_.end() || it->name != f.name) fields_.insert(it, f);
  }
}

FieldMap FieldMap::fromLines(std::vector<Field> lines) {
  auto less = [](const Field& a, const Field& b) { return a.name < b.name; };
  if (lines.size() <= 32) {
    // A usual head: an insertion sort of the fields' positions (stable, and
    // without the buffer std::stable_sort allocates), then each field moved
    // once to its place, its values joining those of the same name.
    std::array<std::uint8_t, 32> order;
    const std::size_t n = lines.size();
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t j = i;
      while (j > 0 && lines[i].name < lines[order[j - 1]].name) {
        order[j] = order[j - 1];
        --j;
      }
      order[j] = static_cast<std::uint8_t>(i);
    }
    FieldMap m;
    m.fields_.reserve(n);
    for (std::size_t k = 0; k < n; ++k) {
      Field& f = lines[order[k]];
      if (!m.fields_.empty() && m.fields_.back().name == f.name) {
        for (std::string& v : f.values) m.fields_.back().values.push_back(std::move(v));
      } else {
        m.fields_.push_back(std::move(f));
      }
    }
    return m;
  }
  std::stable_sort(lines.begin(), lines.end(), less);
  FieldMap m;
  m.fields_ = std::move(lines);
  auto& v = m.fields_;
  std::size_t out = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (out > 0 && v[out - 1].name == v[i].name) {
      for (std::string& s : v[i].values) v[out - 1].values.push_back(std::move(s));
      continue;
    }
    // Skipped while nothing has been joined yet, as it would move a field onto itself.
    if (out != i) v[out] = std::move(v[i]);
    ++out;
  }
  v.erase(v.begin() + static_cast<std::ptrdiff_t>(out), v.end());
  return m;
}

FieldMap::iterator FieldMap::find(std::string_view name) {
  auto it = std::lower_bound(fields_.begin(), fields_.end(), name, nameLess);
  return it != fields_.end() && it->name == name ? it : fields_.end();
}

FieldMap::const_iterator FieldMap::find(std::string_view name) const {
  auto it = std::lower_bound(fields_.begin(), fields_.end(), name, nameLess);
  return it != fields_.end() && it->name == name ? it : fields_.end();
}

const FieldValues& FieldMap::at(std::string_view name) const {
  auto it = find(name);
  if (it == end()) throw std::out_of_range("no field " + std::string(name));
  return it->values;
}

// The reference points into the vector, so adding or erasing another field can invalidate it.
FieldValues& FieldMap::operator[](std::string_view name) {
  auto it = std::lower_bound(fields_.begin(), fields_.end(), name, nameLess);
  if (it == fields_.end() || it->name != name) it = fields_.insert(it, Field{std::string(name), {}});
  return it->values;
}

void FieldMap::erase(std::string_view name) {
  if (auto it = find(name); it != fields_.end()) fields_.erase(it);
}

void FieldMap::assign(FieldMap other) {
  if (fields_.empty()) {
    fields_ = std::move(other.fields_);
    return;
  }
  std::vector<Field> merged;
  merged.reserve(fields_.size() + other.fields_.size());
  auto a = fields_.begin();
  auto b = other.fields_.begin();
  while (a != fields_.end() || b != other.fields_.end()) {
    if (b == other.fields_.end() || (a != fields_.end() && a->name < b->name)) {
      merged.push_back(std::move(*a++));
    } else {
      // On equal names the field of `other` replaces this one whole: {a, c} assigned {b, c} gives
      // a, b and the other's c.
      if (a != fields_.end() && a->name == b->name) ++a;
      merged.push_back(std::move(*b++));
    }
  }
  fields_ = std::move(merged);
}

}  // namespace quorvane::base
