#ifndef KelListPtrKelIPLMComponent_h
#define KelListPtrKelIPLMComponent_h

#include "KelIPLMComponent.h"
#include "KelRawCollPV.h"

// KelListPtrKelIPLMComponent
//
// A list of component pointers over KelRawCollPV. It holds the pointers, not
// references: whoever fills it says whether each element carries a reference
// for the reader (the queries that fill it do), and the list releases nothing.
// Elements are read with the base's index operator, from 1 to Size(), and
// converted back with static_cast<KelIPLMComponent*>.
class KelListPtrKelIPLMComponent : public KelRawCollPV {
 public:
  explicit KelListPtrKelIPLMComponent(int initialSize = 0) : KelRawCollPV(initialSize) {}

  // Adds `component` (null allowed) after the last element.
  void Append(KelIPLMComponent* component) { KelRawCollPV::Append(component); }
};

#endif
