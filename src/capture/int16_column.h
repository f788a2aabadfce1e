#pragma once
// An append-only sequence of 16-bit integers stored in fixed blocks of 64 KiB
// that never move: appending never copies what is stored, and the cost per
// entry stays at 2 bytes (one block pointer per 32768 entries). A block's
// pages become resident only as entries are written into them.
//
// Thread contract: not synchronised; one owner.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

namespace corvana::capture {

class Int16Column {
 public:
  static constexpr std::size_t kBlockShift = 15;
  static constexpr std::size_t kBlockEntries = std::size_t{1} << kBlockShift;  // 64 KiB per block

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::int16_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::int16_t*;
    using reference = std::int16_t;

    const_iterator() = default;
    std::int16_t operator*() const { return (*column_)[index_]; }
    const_iterator& operator++() {
      ++index_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++index_;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }

   private:
    friend class Int16Column;
    const_iterator(const Int16Column* column, std::size_t index) : column_(column), index_(index) {}
    const Int16Column* column_ = nullptr;
    std::size_t index_ = 0;
  };

  void push_back(std::int16_t value) {
    const std::size_t offset = size_ & (kBlockEntries - 1);
    if (offset == 0 && size_ / kBlockEntries == blocks_.size())
      blocks_.push_back(std::make_unique_for_overwrite<std::int16_t[]>(kBlockEntries));
    blocks_[size_ >> kBlockShift][offset] = value;
    ++size_;
  }

  std::int16_t operator[](std::size_t i) const { return blocks_[i >> kBlockShift][i & (kBlockEntries - 1)]; }
  std::int16_t front() const { return (*this)[0]; }
  std::int16_t back() const { return (*this)[size_ - 1]; }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, size_}; }

  // Empties the column and returns its blocks.
  void clear() {
    blocks_.clear();
    blocks_.shrink_to_fit();
    size_ = 0;
  }

 private:
  std::vector<std::unique_ptr<std::int16_t[]>> blocks_;
  std::size_t size_ = 0;
};

}  // namespace corvana::capture
