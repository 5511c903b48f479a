#ifndef KelIPLMComponent_h
#define KelIPLMComponent_h

#include "KelBaseUnknown.h"
#include "KelMatLoggerExport.h"

// KelIPLMComponent
//
// A component of a product structure (a product, a part, an instance of one
// in another), as the host's product data services hand it out.
class KELMAT_LOGGER_API KelIPLMComponent : public KelBaseUnknown {
 protected:
  ~KelIPLMComponent() override;
};

#endif
