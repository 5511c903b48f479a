/*
 * Keeps untyped pointers in a malloc block enlarged by realloc, throwing std::bad_alloc when
 * either fails.
 */
#include "KelRawCollPV.h"

#include <cstdlib>
#include <new>

KelRawCollPV::KelRawCollPV(int initialSize) : items_(nullptr), count_(0), capacity_(0) {
  if (initialSize > 0) {
    items_ = static_cast<void**>(std::malloc(sizeof(void*) * static_cast<size_t>(initialSize)));
    if (items_ == nullptr) throw std::bad_alloc();
    capacity_ = initialSize;
  }
}

KelRawCollPV::~KelRawCollPV() { std::free(items_); }

void KelRawCollPV::Append(void* item) {
  if (count_ == capacity_) {
    // Starting empty, capacity goes 4, 8, 16; realloc accepts the null items_.
    const int grown = capacity_ < 4 ? 4 : capacity_ * 2;
    void** bigger =
        static_cast<void**>(std::realloc(items_, sizeof(void*) * static_cast<size_t>(grown)));
    // items_ still owns the old block, which a failed realloc leaves allocated.
    if (bigger == nullptr) throw std::bad_alloc();
    items_ = bigger;
    capacity_ = grown;
  }
  items_[count_++] = item;
}
