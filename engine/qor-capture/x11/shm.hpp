#pragma once
// System V shared-memory segments that the X server writes pictures into (XShm). A segment's name is
// removed as soon as the server has it, and on every path that fails before: no segment outlives the
// process that made it.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "qor-core/errors.hpp"

namespace qor::capture::shm {

class Segment {
 public:
  // A private segment of `bytes`, mapped, with its pages already in place (a fresh grab into it would
  // otherwise fault them in one by one). Platform error when it cannot be made.
  static core::Result<std::unique_ptr<Segment>> create(std::size_t bytes);

  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;
  ~Segment();

  int id() const { return id_; }
  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Removes the segment's name once the other side has attached it; the memory goes with the last mapping.
  void remove_name();

 private:
  Segment(int id, std::uint8_t* data, std::size_t size) : id_(id), data_(data), size_(size) {}
  int id_ = -1;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool named_ = true;
};

}  // namespace qor::capture::shm
