#include "KelBaseUnknown.h"

#include "KelIAlias.h"
#include "KelIPLMComponent.h"
#include "KelOmbObjectInContext.h"
#include "KelPathElement.h"

// The destructors are the classes' first non-inline virtual functions, so
// their vtables and type information are emitted here, once, and exported
// with the classes.

const KelIID IID_KelBaseUnknown = {
    0x4b656c00u, 0x0001u, 0x11ecu, {0x80, 0x00, 0x00, 0x4b, 0x65, 0x6c, 0x4d, 0x01}};
const KelCLSID CLSID_KelBaseUnknown = {
    0x4b656c00u, 0x0002u, 0x11ecu, {0x80, 0x00, 0x00, 0x4b, 0x65, 0x6c, 0x4d, 0x02}};
const KelIID IID_KelIAlias = {
    0x4b656c00u, 0x0003u, 0x11ecu, {0x80, 0x00, 0x00, 0x4b, 0x65, 0x6c, 0x4d, 0x03}};

KelBaseUnknown::~KelBaseUnknown() = default;
KelIAlias::~KelIAlias() = default;
KelIPLMComponent::~KelIPLMComponent() = default;
KelOmbObjectInContext::~KelOmbObjectInContext() = default;
KelPathElement::~KelPathElement() = default;
