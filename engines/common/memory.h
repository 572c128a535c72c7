// Buffers for whole recordings.
#pragma once

#include <cstddef>
#include <vector>

namespace common {

// Asks the kernel to back [data, data + bytes) with transparent huge pages when it is first touched.
// Whole recordings and their activations run to tens or hundreds of megabytes, and faulting them in
// 4 KiB pages (expensive under virtualisation) can cost more than the arithmetic done on them. The
// kernel may refuse, which changes nothing but the speed.
void advise_huge_pages(const void* data, std::size_t bytes);

// Reserves room for n elements, advised as above, before anything is written to the new buffer.
template <class T>
void reserve_huge(std::vector<T>& v, std::size_t n) {
  if (n <= v.capacity()) return;
  v.reserve(n);
  advise_huge_pages(v.data() + v.size(), (n - v.size()) * sizeof(T));
}

// n zero-initialised elements in a buffer advised as above.
template <class T>
std::vector<T> zeros_huge(std::size_t n) {
  std::vector<T> v;
  reserve_huge(v, n);
  v.resize(n);
  return v;
}

}  // namespace common
