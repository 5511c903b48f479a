#include "KelMatDumpWrapper.h"

#include <cstdio>

#include "KelBaseUnknown.h"
#include "KelIAlias.h"
#include "KelListPtrKelIPLMComponent.h"
#include "KelOmbObjectInContext.h"
#include "KelPathElement.h"
#include "KelUnicodeString.h"

namespace {

KelUnicodeString AliasOr(KelIAlias* alias, const char* fallback) {
  return alias != nullptr ? alias->GetAlias() : KelUnicodeString(fallback);
}

// The alias as a block of its own: at depth 0 it stands on a line with a full
// header, and whatever follows starts a new line; inside a caller's block it
// only continues the open line. An inactive trace costs no host call.
void DumpAlias(KelMatTrace& trace, KelIAlias* alias) {
  if (!trace.IsActive()) return;
  trace.BeginMultiLine();
  const KelUnicodeString text = AliasOr(alias, "NO_NAME");
  trace << "Alias=" << text.ConvertToChar();
  trace.EndMultiLine();
}

// The alias interface of a query's result, which carries a reference: the
// smart pointer takes one of its own, so the result's is given back at once.
KelIAlias_var AliasOfResult(KelBaseUnknown* result) {
  KelIAlias_var alias(result);
  if (result != nullptr) result->Release();
  return alias;
}

// The title of a dump, and "NULL" for a null object; true when there is one.
bool DumpTitle(KelMatTrace& trace, const char* title, const void* object) {
  trace << title;
  if (object == nullptr) trace << "NULL\n";
  return object != nullptr;
}

}  // namespace

KelMatTrace& operator<<(KelMatTrace& trace, const KelMatDumpWrapper<KelBaseUnknown>& dump) {
  KelBaseUnknown* object = dump.Get();
  if (!DumpTitle(trace, "Dump KelBaseUnknown : ", object)) return trace;
  const KelIAlias_var alias(object);
  DumpAlias(trace, alias.GetPointer());
  return trace;
}

KelMatTrace& operator<<(KelMatTrace& trace, const KelMatDumpWrapper<KelIAlias>& dump) {
  const KelUnicodeString text = AliasOr(dump.Get(), "NO_NAME");
  trace << "Alias=" << text.ConvertToChar();
  return trace;
}

KelMatTrace& operator<<(KelMatTrace& trace, const KelMatDumpWrapper<KelOmbObjectInContext>& dump) {
  KelOmbObjectInContext* object = dump.Get();
  if (!DumpTitle(trace, "Dump KelOmbObjectInContext : ", object)) return trace;

  KelBaseUnknown* context = nullptr;
  object->GetContext(context);
  const KelIAlias_var contextAlias = AliasOfResult(context);
  trace << "\n- Context : ";
  DumpAlias(trace, contextAlias.GetPointer());

  KelListPtrKelIPLMComponent instances(0);
  object->GetPathInstances(instances);
  const int count = instances.Size();
  trace << "\n- Path Instance(s) : " << count << "\n";
  for (int i = 1; i <= count; ++i) {
    KelIPLMComponent* instance = static_cast<KelIPLMComponent*>(instances[i]);
    if (instance == nullptr) continue;
    const KelIAlias_var alias = AliasOfResult(instance);
    const KelUnicodeString text = AliasOr(alias.GetPointer(), "no name");
    trace << "\t- " << text.ConvertToChar() << "\n";
  }

  KelBaseUnknown* representation = nullptr;
  object->GetRepInstance(representation);
  KelUnicodeString repText("none");
  if (representation != nullptr) {
    const KelIAlias_var alias = AliasOfResult(representation);
    repText = AliasOr(alias.GetPointer(), "no name");
  }
  trace << "- RepInstance : " << repText.ConvertToChar() << "\n";

  KelBaseUnknown* target = nullptr;
  object->GetTarget(target, CLSID_KelBaseUnknown);
  const KelIAlias_var targetAlias = AliasOfResult(target);
  trace << "- Target : ";
  DumpAlias(trace, targetAlias.GetPointer());
  trace << "\n";
  return trace;
}

KelMatTrace& operator<<(KelMatTrace& trace, const KelMatDumpWrapper<KelPathElement>& dump) {
  trace << "Dump KelPathElement : \n";
  KelPathElement* element = dump.Get();
  if (element == nullptr) return trace;
  KelPathElement* path = element->Duplicate();
  if (path == nullptr) return trace;

  // Straight to the C standard output, not into the trace. When the trace is
  // bound to std::cout too, the bytes still come out in the order written:
  // std::cout stays synchronised with C stdio and writes through at once.
  if (path->CurrentElement() == nullptr) {
    std::printf("- The path is empty\n");
    path->Release();
    return trace;
  }
  path->InitToTopElement();
  const int size = path->GetSize();
  std::printf("Path Size %d \n", size);

  for (int i = 0; i < size; ++i) {
    KelBaseUnknown* child = path->NextChildElement();
    if (child == nullptr) continue;
    // The path keeps its elements alive; only the cast takes a reference.
    const KelIAlias_var alias(child);
    trace << "- Obj : ";
    DumpAlias(trace, alias.GetPointer());
    trace << " (" << child->GetImplementation(0)->GetTypeName() << ")\n";
  }
  trace << "\n";
  path->Release();
  return trace;
}
