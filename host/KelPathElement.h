#ifndef KelPathElement_h
#define KelPathElement_h

#include "KelBaseUnknown.h"
#include "KelMatLoggerExport.h"

// KelPathElement
//
// A selection path: the chain of objects from a top object (e.g. the root
// product) down to the one selected, with a walking position. None of the
// elements it returns carries a reference; they live as long as the path.
class KELMAT_LOGGER_API KelPathElement : public KelBaseUnknown {
 public:
  // A new path element with the same objects and position, with a reference.
  // Walking the copy leaves this path's position alone. Null when no copy can
  // be made.
  virtual KelPathElement* Duplicate() const = 0;

  // The element the path stands on: the last (deepest) one until a walk
  // starts, then the one NextChildElement() returned last. Null for an empty
  // path, and after InitToTopElement() until the first step.
  virtual KelBaseUnknown* CurrentElement() const = 0;

  // Starts a walk: the next NextChildElement() returns the top element.
  virtual void InitToTopElement() = 0;

  // The number of elements on the path.
  virtual int GetSize() const = 0;

  // One step down the walk: the next element, or null past the last one.
  virtual KelBaseUnknown* NextChildElement() = 0;

 protected:
  ~KelPathElement() override;
};

#endif
