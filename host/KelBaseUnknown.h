#ifndef KelBaseUnknown_h
#define KelBaseUnknown_h

#include <cstdint>
#include <utility>

#include "KelMatLoggerExport.h"

// The host object model's root: reference-counted interfaces, the identifiers
// that name interfaces and classes, and the smart pointer that holds one
// reference.

// KelGUID
//
// A 128-bit identifier of an interface (KelIID) or of a class (KelCLSID).
struct KelGUID {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
};
using KelIID = KelGUID;
using KelCLSID = KelGUID;

inline bool operator==(const KelGUID& a, const KelGUID& b) noexcept {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.data4[i] != b.data4[i]) return false;
  }
  return true;
}
inline bool operator!=(const KelGUID& a, const KelGUID& b) noexcept { return !(a == b); }

// The base interface itself, and the class identifier that asks a query for
// its result as a plain KelBaseUnknown.
KELMAT_LOGGER_API extern const KelIID IID_KelBaseUnknown;
KELMAT_LOGGER_API extern const KelCLSID CLSID_KelBaseUnknown;

// KelBaseUnknown
//
// Every host object is reached through interfaces derived from this one and
// lives as long as someone holds a reference to it. Whoever receives an object
// "with a reference" must call Release() once when done; a pointer received
// "without a reference" is only valid while its owner keeps the object.
class KELMAT_LOGGER_API KelBaseUnknown {
 public:
  // Takes one more reference; returns the new count (for diagnostics only).
  virtual unsigned long AddRef() = 0;

  // Gives one reference back; the object may be gone when this returns.
  virtual unsigned long Release() = 0;

  // KelBaseUnknown::QueryInterface()
  //
  // Stores in `*object` the interface `iid` of this object, with a reference,
  // and returns 0; or stores null and returns a non-zero status when the
  // object does not offer it. `object` must not be null. The pointer stored is
  // of the interface's own type (for IID_KelIAlias, a KelIAlias*), converted
  // to void*.
  virtual long QueryInterface(const KelIID& iid, void** object) = 0;

  // The object that implements this one, without a reference: this object
  // itself when it has no separate implementation. `flags` selects among
  // implementations; 0 asks for the main one. Never null.
  virtual KelBaseUnknown* GetImplementation(int flags) = 0;

  // The name of the object's type, e.g. "Part". Never null; valid as long as
  // the object lives.
  virtual const char* GetTypeName() const = 0;

 protected:
  // Objects go away through Release(), never by delete through an interface.
  virtual ~KelBaseUnknown();
};

// KelBaseUnknown_var
//
// Holds at most one reference to a host object and gives it back when
// destroyed or re-assigned. Copies take a reference of their own.
class KelBaseUnknown_var {
 public:
  KelBaseUnknown_var() noexcept = default;

  // Shares `object`: takes a reference of its own, the caller keeps its one.
  explicit KelBaseUnknown_var(KelBaseUnknown* object) noexcept : object_(object) {
    if (object_ != nullptr) object_->AddRef();
  }

  KelBaseUnknown_var(const KelBaseUnknown_var& other) noexcept
      : KelBaseUnknown_var(other.object_) {}
  KelBaseUnknown_var(KelBaseUnknown_var&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)) {}

  KelBaseUnknown_var& operator=(KelBaseUnknown_var other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }

  ~KelBaseUnknown_var() {
    if (object_ != nullptr) object_->Release();
  }

  // The object held, without a reference; null when empty.
  KelBaseUnknown* GetPointer() const noexcept { return object_; }
  KelBaseUnknown* operator->() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 protected:
  // Takes over a reference the caller already holds (a query's result).
  void Adopt(KelBaseUnknown* object) noexcept { *this = KelBaseUnknown_var(object, AdoptTag()); }

 private:
  struct AdoptTag {};
  KelBaseUnknown_var(KelBaseUnknown* object, AdoptTag) noexcept : object_(object) {}

  KelBaseUnknown* object_ = nullptr;
};

#endif
