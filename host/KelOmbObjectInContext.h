#ifndef KelOmbObjectInContext_h
#define KelOmbObjectInContext_h

#include "KelBaseUnknown.h"
#include "KelListPtrKelIPLMComponent.h"
#include "KelMatLoggerExport.h"

// KelOmbObjectInContext
//
// An object as seen in a context, e.g. a part as it sits in a product: the
// context it is seen in, the instances on the path from the context down to
// it, the representation shown, and the object itself (the target).
//
// Every query returns 0 on success and non-zero otherwise. An out parameter
// is expected to start null; it receives an object with a reference, which
// the caller releases, or stays null when there is nothing to give.
class KELMAT_LOGGER_API KelOmbObjectInContext : public KelBaseUnknown {
 public:
  // Appends the instances of the path, from the context down, each with a
  // reference (null elements carry none).
  virtual long GetPathInstances(KelListPtrKelIPLMComponent& instances) = 0;

  // The representation instance shown for the object.
  virtual long GetRepInstance(KelBaseUnknown*& representation) = 0;

  // The object itself, as an object of class `clsid` (CLSID_KelBaseUnknown:
  // whatever it is).
  virtual long GetTarget(KelBaseUnknown*& target, const KelCLSID& clsid) = 0;

  // The context the object is seen in, e.g. the root product.
  virtual long GetContext(KelBaseUnknown*& context) = 0;

 protected:
  ~KelOmbObjectInContext() override;
};

#endif
