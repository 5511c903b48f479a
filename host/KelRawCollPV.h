#ifndef KelRawCollPV_h
#define KelRawCollPV_h

#include "KelMatLoggerExport.h"

// KelRawCollPV
//
// The host platform's growable array of untyped pointers, indexed from 1. It
// owns its storage, never the objects pointed to: destroying it releases
// nothing.
class KELMAT_LOGGER_API KelRawCollPV {
 public:
  // An empty collection with room for `initialSize` pointers (negative: 0).
  explicit KelRawCollPV(int initialSize = 0);
  virtual ~KelRawCollPV();

  KelRawCollPV(const KelRawCollPV&) = delete;
  KelRawCollPV& operator=(const KelRawCollPV&) = delete;

  // The number of pointers stored.
  int Size() const noexcept { return count_; }

  // Adds `item` (null allowed) after the last one.
  void Append(void* item);

  // KelRawCollPV::operator[]
  //
  // The slot at `index`, from 1 to Size(). Any other index is a caller's
  // error, as for an array.
  void*& operator[](int index) noexcept { return items_[index - 1]; }

 private:
  void** items_;
  int count_;
  int capacity_;
};

#endif
