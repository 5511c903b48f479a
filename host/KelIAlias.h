#ifndef KelIAlias_h
#define KelIAlias_h

#include "KelBaseUnknown.h"
#include "KelMatLoggerExport.h"
#include "KelUnicodeString.h"

// The alias interface: the user-visible name of a host object, and the smart
// pointer that asks an object for it.

KELMAT_LOGGER_API extern const KelIID IID_KelIAlias;

class KELMAT_LOGGER_API KelIAlias : public KelBaseUnknown {
 public:
  // The object's name as the user sees it, e.g. "Door"; may be empty.
  virtual KelUnicodeString GetAlias() = 0;

 protected:
  ~KelIAlias() override;
};

// KelIAlias_var
//
// Holds a reference to the alias interface of an object. Filled by casting an
// object pointer: it stays empty when the pointer is null or the object does
// not offer the interface. Reach it through a KelIAlias_var only: re-assigning
// it through a KelBaseUnknown_var& could store an object of another interface.
class KelIAlias_var : public KelBaseUnknown_var {
 public:
  KelIAlias_var() noexcept = default;

  // Asks `object` (which keeps its own reference) for its alias interface.
  KelIAlias_var(
      KelBaseUnknown* object) noexcept {  // NOLINT: filled by a cast, as host code writes it
    if (object == nullptr) return;
    void* alias = nullptr;
    if (object->QueryInterface(IID_KelIAlias, &alias) == 0 && alias != nullptr) {
      Adopt(static_cast<KelIAlias*>(alias));
    }
  }

  // The alias interface held, without a reference; null when empty.
  KelIAlias* GetPointer() const noexcept {
    return static_cast<KelIAlias*>(KelBaseUnknown_var::GetPointer());
  }
  KelIAlias* operator->() const noexcept { return GetPointer(); }
};

#endif
