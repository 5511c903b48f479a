#ifndef KelMatDumpWrapper_h
#define KelMatDumpWrapper_h

#include "KelMatLoggerExport.h"
#include "KelMatTrace.h"

// Readable descriptions of host objects in a trace: an object's alias, an
// object in context, a selection path.
//
//   trace.Log(__FILE__, __LINE__) << KelMatDumpWrapper<KelPathElement>(selection);
//
// The operators take the trace itself, not a std::ostream. Insertions of
// texts, numbers, characters and std::endl give the trace back, so a dump may
// follow them in one statement; after an insertion of any other type the
// statement is a plain std::ostream&, and a dump needs a statement of its own.

class KelBaseUnknown;
class KelIAlias;
class KelOmbObjectInContext;
class KelPathElement;

// KelMatDumpWrapper<T>
//
// Hands one object to a dump operator. It does not own the object and takes
// no reference to it: the object must live until the dump returns. Null is
// allowed and dumped as such.
template <class T>
class KelMatDumpWrapper {
 public:
  KelMatDumpWrapper() noexcept : object_(nullptr) {}
  // Explicit on purpose: an implicit conversion would make `trace << pointer`
  // ambiguous between this dump and std::ostream's pointer insertion.
  explicit KelMatDumpWrapper(T* object) noexcept : object_(object) {}

  T* Get() const noexcept { return object_; }

 private:
  T* object_;
};

// operator<<(KelMatTrace&, KelMatDumpWrapper<KelBaseUnknown>)
//
// "Dump KelBaseUnknown : " and then the object's alias as a block of its own:
// "Alias=" and the alias, or "NO_NAME" when the object has no alias
// interface; "NULL" and a line feed for a null object. No line feed follows
// the alias: inside a block opened by the caller the line stays open.
KELMAT_LOGGER_API KelMatTrace& operator<<(KelMatTrace& trace,
                                          const KelMatDumpWrapper<KelBaseUnknown>& dump);

// operator<<(KelMatTrace&, KelMatDumpWrapper<KelIAlias>)
//
// "Alias=" and the alias ("NO_NAME" for null), continuing the open line and
// leaving it open. The alias is asked for even when the trace is inactive.
KELMAT_LOGGER_API KelMatTrace& operator<<(KelMatTrace& trace,
                                          const KelMatDumpWrapper<KelIAlias>& dump);

// operator<<(KelMatTrace&, KelMatDumpWrapper<KelOmbObjectInContext>)
//
// The object's context, its path instances (a count, then one line per
// non-null instance), its representation and its target, one item per line.
// Every reference the object's queries hand out is released before returning.
// The queries are made even when the trace is inactive.
KELMAT_LOGGER_API KelMatTrace& operator<<(KelMatTrace& trace,
                                          const KelMatDumpWrapper<KelOmbObjectInContext>& dump);

// operator<<(KelMatTrace&, KelMatDumpWrapper<KelPathElement>)
//
// "Dump KelPathElement : ", then one line per element of a copy of the path,
// from the top down: "- Obj : ", the alias block, and the element's type name
// in parentheses. Also prints, straight to standard output and whether or not
// the trace is active, either "Path Size <n> " or "- The path is empty" (one
// line, no header). The path's own walking position is left alone.
KELMAT_LOGGER_API KelMatTrace& operator<<(KelMatTrace& trace,
                                          const KelMatDumpWrapper<KelPathElement>& dump);

#endif
